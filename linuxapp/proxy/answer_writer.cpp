/*
 * Turns a finished answer into HTTP/1.1 bytes for the window. writeAnswer describes the answer to
 * chooseAnswerFraming, which touches no header itself, then applies the returned choice to header
 * and body and writes both. The exchange state is shared with the caller: `answered` blocks a
 * second answer, and `closeAfter` tells whether the connection ends after this one. The two
 * functions that answer and close work without that state and send a text whose length is known.
 */
#include "proxy/answer_writer.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "net/field_lines.h"
#include "net/transport.h"

namespace orvane {

AnswerFraming chooseAnswerFraming(const ExchangeState& exchange, const AnswerShape& answer, bool stopping) {
  const unsigned status = answer.status;
  const bool informational = status / 100 == 1;
  const bool bodiless = exchange.method == http::verb::head || informational || status == 204 || status == 304;
  AnswerFraming out;
  out.closeAfter = exchange.closeAfter;
  if (!answer.upgrade && !answer.streamed) {
    // A HEAD answer still states its text's length but writes no text: 12 bytes give
    // "Content-Length: 12" with framing none. An empty text on a 200 gets "Content-Length: 0", so
    // the window does not wait for a body.
    out.setTextLength = status != 204 && status != 304 && !informational;
    if (!bodiless && !answer.emptyText) {
      out.writeText = true;
      out.framing = net::Framing::length;
    }
  } else if (answer.upgrade || bodiless) {
    out.framing = net::Framing::none;
  } else if (answer.declaredLength) {
    out.framing = net::Framing::length;
  } else if (exchange.version >= 11) {
    out.setChunked = true;
    out.framing = net::Framing::chunked;
  } else {
    out.framing = net::Framing::close;  // an HTTP/1.0 window learns the end from the close
    out.closeAfter = true;
  }
  // An upgrade keeps the "Connection" field it came with, since a 101 has to name the switch
  // there.
  if (!answer.upgrade) {
    if (out.closeAfter || !exchange.keepAlive || stopping) {
      out.connection = ConnectionField::close;
      out.closeAfter = true;
    } else if (exchange.version < 11) {
      // HTTP/1.0 closes by default, so reuse must be announced; from 1.1 on it is the default.
      out.connection = ConnectionField::keepAlive;
    }
  }
  return out;
}

asio::awaitable<Status> writeAnswer(ExchangeState& exchange, net::AnyStream& stream, boost::beast::flat_buffer& buffer,
                                    std::span<char> scratch, ProxyAnswer& answer, bool stopping) {
  if (exchange.answered) {
    co_return fail(makeError("the request was already answered"));
  }
  // Set before the first write, so an answer that fails halfway cannot be followed by a second
  // one.
  exchange.answered = true;
  auto& header = answer.header;
  header.version(11);
  // Chunking is decided afresh below; a leftover field would contradict a body sent with a length.
  net::eraseFieldLines(header, http::field::transfer_encoding);
  const AnswerFraming framing = chooseAnswerFraming(
      exchange,
      AnswerShape{.status = header.result_int(),
                  .upgrade = answer.upgrade != nullptr,
                  .streamed = answer.body != nullptr,
                  .emptyText = answer.text.empty(),
                  .declaredLength =
                      answer.body != nullptr && net::firstFieldLine(header, http::field::content_length) != nullptr},
      stopping);
  exchange.closeAfter = framing.closeAfter;

  // Lives in the coroutine's frame, because `body` may point at it until writeMessage has
  // finished.
  std::optional<net::StringBodyReader> text;
  net::BodyReader* body = answer.body;
  if (framing.setTextLength) {
    header.set(http::field::content_length, std::to_string(answer.text.size()));
  }
  if (framing.writeText) {
    text.emplace(std::move(answer.text));
    body = &*text;
  }
  if (framing.setChunked) {
    header.set(http::field::transfer_encoding, "chunked");
  }
  if (framing.connection == ConnectionField::close) {
    header.set(http::field::connection, "close");
  } else if (framing.connection == ConnectionField::keepAlive) {
    header.set(http::field::connection, "keep-alive");
  }

  const auto relay = co_await net::writeMessage(stream, header, body, framing.framing, scratch);
  if (!relay.ok()) {
    // A cut-off exchange cannot go on: the window sees the connection end mid-answer.
    exchange.closeAfter = true;
    // When both sides failed, the sink's error is the one reported.
    co_return fail(!relay.sink ? relay.sink.error() : relay.source.error());
  }
  if (answer.upgrade != nullptr) {
    // The joined connection has left HTTP, so no further request can be read from it.
    exchange.closeAfter = true;
    co_await net::joinStreams(stream, buffer, answer.upgrade->stream(), answer.upgrade->buffered());
  }
  co_return Status{};
}

namespace {

asio::awaitable<void> writeAndClose(net::AnyStream& stream, std::span<char> scratch, http::response_header<>& header,
                                    std::string text) {
  header.version(11);
  header.set(http::field::connection, "close");
  // The size must be taken before the text is moved into its reader.
  header.set(http::field::content_length, std::to_string(text.size()));
  net::StringBodyReader body(std::move(text));
  co_await net::writeMessage(stream, header, &body, net::Framing::length, scratch);
}

}  // namespace

asio::awaitable<void> answerAndClose(net::AnyStream& stream, std::span<char> scratch, http::status status) {
  http::response_header<> header;
  header.result(status);
  header.set(http::field::content_type, "text/plain; charset=utf-8");
  // For status 400 the text reads "400 Bad Request".
  co_await writeAndClose(
      stream, scratch, header,
      fmt::format("{} {}", static_cast<unsigned>(status), std::string_view(http::obsolete_reason(status))));
}

asio::awaitable<void> answerPageAndClose(net::AnyStream& stream, std::span<char> scratch, http::status status,
                                         std::string page) {
  http::response_header<> header;
  header.result(status);
  header.set(http::field::content_type, "text/html; charset=utf-8");
  header.set(http::field::cache_control, "no-store");
  // Covers engines that do not know the "frame-ancestors" rule set next.
  header.set(http::field::x_frame_options, "SAMEORIGIN");
  header.set("Content-Security-Policy", "frame-ancestors 'self'");
  co_await writeAndClose(stream, scratch, header, std::move(page));
}

}  // namespace orvane
