/*
 * Reads a request body through the parser's reader and tracks how it ends. Both outside callers
 * and drain() go through read(), so the interim answer, the failure state and the end-of-body
 * callback are handled in one place. A failure is final: later reads fail at once.
 */
#include "proxy/request_body.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>

namespace orvane {

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

bool isHttpParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

asio::awaitable<Result<std::size_t>> ClientBody::read(asio::mutable_buffer buffer) {
  if (failed_) {
    co_return fail(makeError("request body already failed"));
  }
  // Skipped when the parser is already done, as no body is awaited then. The flag is set before
  // the write, so the answer is attempted at most once.
  if (expectsContinue_ && !continueSent_ && !parser_.is_done()) {
    continueSent_ = true;
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kNoThrow);
    if (ec) {
      finish(true);
      co_return fail(systemError(ec));
    }
  }
  auto n = co_await inner_.read(buffer);
  if (!n) {
    const auto ec = inner_.lastError();
    // These two codes share the parser's category but mean that the connection ended early, not
    // that the framing was wrong.
    malformed_ = isHttpParseError(ec) && ec != http::error::partial_message && ec != http::error::end_of_stream;
    finish(true);
    co_return n;
  }
  if (*n == 0) {
    finish(false);
  }
  co_return n;
}

std::optional<std::uint64_t> ClientBody::length() const {
  if (chunked_) {
    return std::nullopt;
  }
  return parser_.content_length() ? std::optional<std::uint64_t>(*parser_.content_length()) : std::nullopt;
}

asio::awaitable<bool> ClientBody::drain() {
  std::array<char, 16 * 1024> sink{};
  std::size_t drained = 0;
  // With exactly 256 KiB drained one more read is made, so a body of that size still reaches its
  // end and returns true.
  while (drained <= kMaxDrainBytes) {
    auto n = co_await read(asio::buffer(sink));
    if (!n) {
      co_return false;
    }
    if (*n == 0) {
      co_return true;
    }
    drained += *n;
  }
  co_return false;
}

void ClientBody::finish(bool failed) {
  failed_ = failed_ || failed;
  if (!failed_ && settled_) {
    // Emptying the member before the call keeps a later read at the end from running the callback
    // twice.
    std::exchange(settled_, nullptr)();
  }
}

}  // namespace orvane
