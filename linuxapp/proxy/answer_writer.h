// Writing an answer to the window: how it is framed (a pure choice from the exchange's facts),
// the framing headers it gets, and the write itself, joined to the site's side after a 101.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <span>
#include <string>

#include "net/any_stream.h"
#include "net/body.h"
#include "proxy/exchange.h"

namespace orvane {

// One exchange's facts that the writer needs after the handling took the request.
struct ExchangeState {
  http::verb method = http::verb::get;
  unsigned version = 11;
  bool keepAlive = true;
  bool answered = false;
  bool closeAfter = false;
};

// What an answer brings to the framing choice.
struct AnswerShape {
  unsigned status = 200;
  bool upgrade = false;         // a 101 whose connection is joined to the site's
  bool streamed = false;        // a body to stream rather than a text
  bool emptyText = true;        // the text is empty (when not streamed)
  bool declaredLength = false;  // the header already has "Content-Length"
};

enum class ConnectionField { keep, close, keepAlive };

// How an answer goes out: its framing, what the writer sets in its header, and whether the
// connection ends after it.
struct AnswerFraming {
  net::Framing framing = net::Framing::none;
  bool setTextLength = false;  // "Content-Length" is the text's size
  bool writeText = false;      // the text is the body
  bool setChunked = false;     // "Transfer-Encoding: chunked"
  ConnectionField connection = ConnectionField::keep;
  bool closeAfter = false;
  bool operator==(const AnswerFraming&) const = default;
};

// The framing for `answer` in `exchange`; `stopping` is true once the proxy shuts down.
AnswerFraming chooseAnswerFraming(const ExchangeState& exchange, const AnswerShape& answer, bool stopping);

// Writes `answer` to the window (at most once per exchange) and, after a 101, joins the two
// connections until either side closes. An error means the window can no longer be answered.
asio::awaitable<Status> writeAnswer(ExchangeState& exchange, net::AnyStream& stream, boost::beast::flat_buffer& buffer,
                                    std::span<char> scratch, ProxyAnswer& answer, bool stopping);

// A short plain-text answer ("<status> <reason>") that closes the connection.
asio::awaitable<void> answerAndClose(net::AnyStream& stream, std::span<char> scratch, http::status status);

// An HTML page with `status` that closes the connection; it may not be framed by other pages.
asio::awaitable<void> answerPageAndClose(net::AnyStream& stream, std::span<char> scratch, http::status status,
                                         std::string page);

}  // namespace orvane
