// The body of a request as the window sends it, read straight from the connection: it answers
// "100 Continue" when the window waits for it, tells the window watch when the body has ended,
// and knows a framing fault from the window simply going away.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <functional>
#include <optional>

#include "net/any_stream.h"
#include "net/body.h"
#include "proxy/exchange.h"

namespace orvane {

using RequestParser = net::StreamParser<true>;

// True for the errors of Beast's HTTP parser (as opposed to the socket's).
bool isHttpParseError(const boost::system::error_code& ec);

class ClientBody final : public WindowRequestBody {
 public:
  // `settled` runs once the body has been read to its end.
  ClientBody(net::AnyStream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
             std::function<void()> settled)
      : stream_(stream),
        parser_(parser),
        inner_(stream, buffer, parser),
        present_(!parser.is_done()),
        chunked_(parser.chunked()),
        settled_(std::move(settled)) {}

  // The window waits for "100 Continue" before it sends the body.
  void answerContinue() { expectsContinue_ = true; }

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override;

  [[nodiscard]] bool ready() const override { return inner_.ready(); }
  [[nodiscard]] const http::fields& trailers() const override { return inner_.trailers(); }
  [[nodiscard]] bool present() const override { return present_; }
  [[nodiscard]] std::optional<std::uint64_t> length() const override;
  [[nodiscard]] bool malformed() const override { return malformed_; }

  [[nodiscard]] bool failed() const { return failed_; }
  // True when the window still waits for "100 Continue" before it sends the body.
  [[nodiscard]] bool withheld() const { return expectsContinue_ && !continueSent_; }

  // Reads what is left of the body when it is small (at most 256 KiB), so that the connection
  // can carry the next request; false when it is larger or breaks.
  asio::awaitable<bool> drain();

 private:
  void finish(bool failed);

  net::AnyStream& stream_;
  RequestParser& parser_;
  net::ParserBodyReader<true> inner_;
  bool present_;
  bool chunked_;
  bool expectsContinue_ = false;
  bool continueSent_ = false;
  bool failed_ = false;
  bool malformed_ = false;
  std::function<void()> settled_;
};

}  // namespace orvane
