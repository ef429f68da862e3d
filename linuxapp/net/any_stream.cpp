/*
 * Reaches the TCP socket beneath either a plain or a TLS connection, and uses it to close, to
 * probe and to read or write at once. The immediate calls serve only plain connections and report
 * 0 bytes without an error for TLS, so a caller can fall back on the asynchronous ones. The tunnel
 * runs one loop per direction; the two share both streams and end each other by closing them.
 */
#include "net/any_stream.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

namespace orvane::net {

namespace {

// Completions hand back the error code with the byte count instead of throwing, so a failed read
// or write still reaches the closing calls in the loop's coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kJoinBufferSize = 16 * 1024;

// One direction of a joined pair: what `from` had buffered, then everything it sends.
asio::awaitable<void> pump(AnyStream& from, beast::flat_buffer& fromBuffered, AnyStream& to) {
  if (fromBuffered.size() > 0) {
    auto [ec, n] = co_await asio::async_write(to, fromBuffered.data(), kNoThrow);
    // Emptied only after the write, which reads straight from this memory.
    fromBuffered.consume(fromBuffered.size());
    if (ec) {
      from.close();
      to.close();
      co_return;
    }
  }
  std::array<char, kJoinBufferSize> chunk{};
  for (;;) {
    auto [readEc, n] = co_await from.async_read_some(asio::buffer(chunk), kNoThrow);
    // Bytes that arrive together with an error are still forwarded, so `n` is looked at before
    // `readEc`.
    if (n > 0) {
      auto [writeEc, written] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), kNoThrow);
      if (writeEc) {
        break;
      }
    }
    if (readEc) {
      break;
    }
  }
  // Either side ending ends the tunnel: closing both wakes the other direction.
  from.close();
  to.close();
}

}  // namespace

tcp::socket& AnyStream::socket() {
  return std::visit(
      [](auto& s) -> tcp::socket& {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TlsStream>) {
          return s.next_layer().socket();
        } else {
          return s.socket();
        }
      },
      stream_);
}

beast::tcp_stream& AnyStream::tcpStream() {
  return std::visit(
      [](auto& s) -> beast::tcp_stream& {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TlsStream>) {
          return s.next_layer();
        } else {
          return s;
        }
      },
      stream_);
}

void AnyStream::close() {
  boost::system::error_code ignored;
  auto& s = socket();
  if (s.is_open()) {
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }
}

// A null result has two meanings: TLS when `ec` is clear, a failed switch to non-blocking mode
// when it is set.
tcp::socket* AnyStream::nonBlockingPlainSocket(boost::system::error_code& ec) {
  ec = {};
  auto* plain = std::get_if<beast::tcp_stream>(&stream_);
  if (plain == nullptr) {
    return nullptr;
  }
  auto& s = plain->socket();
  if (!s.non_blocking()) {
    s.non_blocking(true, ec);  // the descriptor already is; this makes plain reads and writes say so
    if (ec) {
      return nullptr;
    }
  }
  return &s;
}

namespace {

// What a plain read or write moved, "it would have to wait" being 0 bytes and no error.
std::size_t unlessWouldBlock(std::size_t moved, boost::system::error_code& ec) {
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
  }
  return moved;
}

}  // namespace

std::size_t AnyStream::writeNow(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec) {
  auto* s = nonBlockingPlainSocket(ec);
  return s == nullptr ? 0 : unlessWouldBlock(s->write_some(buffers, ec), ec);
}

std::size_t AnyStream::readNow(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  auto* s = nonBlockingPlainSocket(ec);
  return s == nullptr ? 0 : unlessWouldBlock(s->read_some(buffer, ec), ec);
}

bool AnyStream::idleAndOpen() {
  auto& s = socket();
  if (!s.is_open()) {
    return false;
  }
  char probe = 0;
  // Peeking leaves a waiting byte in place for the next reader. A result of 0 means the peer
  // closed and 1 that something arrived, so only "nothing to read yet" counts as idle.
  const ssize_t n = ::recv(s.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<void> joinStreams(AnyStream& a, beast::flat_buffer& aBuffered, AnyStream& b,
                                  beast::flat_buffer& bBuffered) {
  using namespace asio::experimental::awaitable_operators;
  // Completes when both directions have ended, so the streams and both buffers must stay alive
  // until then.
  co_await (pump(a, aBuffered, b) && pump(b, bBuffered, a));
}

}  // namespace orvane::net
