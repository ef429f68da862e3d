#include "net/site_exchange.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstdint>
#include <string_view>

#include "core/text.h"
#include "net/field_lines.h"
#include "net/gzip.h"

namespace orvane::net {

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxResponseHeaderBytes = 10 * 1024 * 1024;

std::unique_ptr<ResponseParser> newResponseParser(bool headRequest) {
  auto parser = std::make_unique<ResponseParser>();
  parser->header_limit(static_cast<std::uint32_t>(kMaxResponseHeaderBytes));
  parser->body_limit(boost::none);
  if (headRequest) {
    parser->skip(true);
  }
  return parser;
}

bool onlyChunked(std::string_view transferEncoding) {
  http::token_list tokens{transferEncoding};
  auto it = tokens.begin();
  return it != tokens.end() && equalsIgnoreAsciiCase(*it, "chunked") && ++it == tokens.end();
}

}  // namespace

// The body of an answer, read from the site's connection; the connection goes back to the
// pool when the body has been read to its end and the exchange allows reuse.
class UpstreamBodyReader final : public BodyReader {
 public:
  UpstreamBodyReader(Transport::Pool& pool, std::shared_ptr<Connection> conn, std::unique_ptr<ResponseParser> parser,
                     bool reusable, ExchangeCancel* cancel)
      : pool_(pool),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        inner_(conn_->stream, conn_->buffer, *parser_),
        reusable_(reusable),
        cancel_(cancel) {}

  // A body read to its end (or taken whole) frees the connection; one cut short closes it.
  ~UpstreamBodyReader() override {
    if (wholeTaken_) {
      release();
    } else {
      drop();
    }
  }

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override {
    if (!conn_) {
      co_return 0;
    }
    co_return settle(co_await inner_.read(buffer));
  }

  std::optional<Result<std::size_t>> readBuffered(asio::mutable_buffer buffer) override {
    if (!conn_) {
      return 0;
    }
    auto n = inner_.readBuffered(buffer);
    if (!n) {
      return std::nullopt;
    }
    return settle(std::move(*n));
  }

  [[nodiscard]] bool ready() const override { return !conn_ || inner_.ready(); }
  [[nodiscard]] const http::fields& trailers() const override { return inner_.trailers(); }

  // A body of known length that came whole with its header, as a small one does: the writer
  // then sends the answer in one piece, straight from the connection's buffer. The connection
  // therefore stays with this reader until it is read on or let go (the view must stay valid
  // while the reader lives), and only then goes back to the pool.
  // Speed: no copy of the body and no allocation for it (bench/small_answer_instructions.sh).
  std::optional<std::string_view> takeWhole() override {
    if (!conn_ || wholeTaken_) {
      return std::nullopt;
    }
    const auto remaining = parser_->content_length_remaining();
    if (!remaining || parser_->chunked() || conn_->buffer.size() < *remaining) {
      return std::nullopt;
    }
    char* const at = static_cast<char*>(conn_->buffer.data().data());
    const auto length = static_cast<std::size_t>(*remaining);
    if (length > 0) {
      // The parser takes the bytes where they lie (StreamParser copies nothing onto itself).
      auto& piece = parser_->get().body();
      piece.data = at;
      piece.size = length;
      boost::system::error_code ec;
      const std::size_t used = parser_->put(asio::buffer(at, length), ec);
      piece.data = nullptr;
      piece.size = 0;
      if (ec || used != length || !parser_->is_done()) {
        drop();  // cannot be: every byte is here, and a body of known length has no framing to fail
        return std::nullopt;
      }
      conn_->buffer.consume(length);
    }
    wholeTaken_ = true;
    return std::string_view(at, length);
  }

 private:
  // A failed read closes the connection; the body's end hands it back to the pool.
  Result<std::size_t> settle(Result<std::size_t> n) {
    if (!n) {
      drop();
      return fail(wrap(std::move(n.error()), "could not read the response body"));
    }
    if (*n == 0) {
      release();
    }
    return n;
  }

  void release() {
    if (!conn_) {
      return;
    }
    detach();
    // Still open: a body taken whole frees its connection only after the window's write, and
    // a cancel meanwhile closes it.
    if (reusable_ && parser_->keep_alive() && !parser_->need_eof() && conn_->buffer.size() == 0 &&
        conn_->stream.socket().is_open()) {
      pool_.put(std::move(conn_));
    } else {
      conn_->stream.close();
      conn_.reset();
    }
  }

  // Closes the connection for good; the exchange's cancel then finds it gone by itself.
  void drop() {
    if (conn_) {
      conn_->stream.close();
      conn_.reset();
    }
  }

  void detach() {
    // Once the connection may serve another exchange, this one can no longer close it.
    if (cancel_ != nullptr && cancel_->connection_.lock() == conn_) {
      cancel_->connection_.reset();
    }
  }

  Transport::Pool& pool_;
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<ResponseParser> parser_;
  ParserBodyReader<false> inner_;
  bool reusable_;
  ExchangeCancel* cancel_;
  bool wholeTaken_ = false;
};

namespace {

struct WriterState {
  std::optional<asio::steady_timer> signal;  // a body's writer only: cancelled when the writer ends
  bool done = false;
  bool stopping = false;  // set before the writer is stopped on purpose
  RelayStatus status;
};

asio::awaitable<void> writeRequest(std::shared_ptr<Connection> conn, OutgoingRequest& request, Framing framing,
                                   WriterState& state) {
  state.status = co_await writeMessage(conn->stream, request.header, request.body, framing, conn->scratch);
  if (!state.status.source && !state.stopping) {
    // The window's body broke off: the site would wait for the rest forever.
    conn->stream.close();
  }
}

asio::awaitable<void> waitForWriter(WriterState& state) {
  while (!state.done && state.signal) {
    co_await state.signal->async_wait(kNoThrow);
  }
}

// Reads the answer's header, past any interim 1xx answer (a 101 is final).
asio::awaitable<boost::system::error_code> readFinalHeader(Connection& conn, std::unique_ptr<ResponseParser>& parser,
                                                           bool headRequest) {
  for (;;) {
    parser = newResponseParser(headRequest);
    if (auto ec = co_await readHeader(conn.stream, conn.buffer, *parser)) {
      co_return ec;
    }
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) {
      co_return boost::system::error_code();
    }
  }
}

// Sends a request without a body on `conn` and reads the answer's header.
asio::awaitable<SentRequest> sendBodilessRequest(const std::shared_ptr<Connection>& conn, OutgoingRequest& request,
                                                 const PreparedRequest& prepared) {
  SentRequest sent;
  sent.written = co_await writeMessage(conn->stream, request.header, nullptr, prepared.framing,
                                       {conn->headerRoom.get(), Connection::kHeaderRoomBytes});
  sent.unsent = !sent.written.sink;
  if (sent.unsent) {
    sent.readEc = asio::error::broken_pipe;
  } else {
    sent.readEc = co_await readFinalHeader(*conn, sent.parser, prepared.headRequest);
  }
  if (sent.readEc) {
    conn->stream.close();
  }
  sent.complete = sent.written.ok();
  co_return sent;
}

// Sends a request with a body on `conn` and reads the answer's header. The body goes out while
// the answer is awaited, so that a site that answers early (and stops reading) is heard rather
// than deadlocked; such an answer ends the upload. The writer has ended when this returns.
asio::awaitable<SentRequest> sendRequestWithBody(const std::shared_ptr<Connection>& conn, OutgoingRequest& request,
                                                 const PreparedRequest& prepared) {
  auto ex = co_await asio::this_coro::executor;
  SentRequest sent;
  WriterState writer;
  asio::cancellation_signal stopWriter;
  if (conn->scratch.empty()) {
    conn->scratch.resize(kIoPieceBytes);
  }
  writer.signal.emplace(ex, Clock::time_point::max());
  asio::co_spawn(ex, writeRequest(conn, request, prepared.framing, writer),
                 asio::bind_cancellation_slot(stopWriter.slot(), [&writer](const std::exception_ptr&) {
                   writer.done = true;
                   writer.signal->cancel();
                 }));

  sent.readEc = co_await readFinalHeader(*conn, sent.parser, prepared.headRequest);
  bool early = false;
  if (sent.readEc) {
    conn->stream.close();  // ends the writer's wait too
  } else if (!writer.done) {
    early = true;
    writer.stopping = true;
    stopWriter.emit(asio::cancellation_type::terminal);
  }
  if (!writer.done) {
    co_await waitForWriter(writer);
  }
  sent.written = writer.status;
  sent.complete = !early && writer.status.ok();
  co_return sent;
}

}  // namespace

asio::awaitable<SentRequest> sendRequest(const std::shared_ptr<Connection>& conn, OutgoingRequest& request,
                                         const PreparedRequest& prepared) {
  return request.body == nullptr ? sendBodilessRequest(conn, request, prepared)
                                 : sendRequestWithBody(conn, request, prepared);
}

Result<IncomingResponse> answerFrom(Transport::Pool& pool, std::shared_ptr<Connection> conn, SentRequest& sent,
                                    bool askedForGzip, ExchangeBinding& binding, ExchangeCancel* cancel) {
  auto& parser = sent.parser;
  IncomingResponse response;
  response.header = std::move(parser->get().base());
  auto& answer = response.header;

  if (answer.result_int() == 101) {
    binding.release();  // the tunnel's two sides end each other
    response.body = std::make_unique<StringBodyReader>(std::string());
    response.upgraded = UpgradedConnection{std::move(conn)};
    return response;
  }
  if (const auto* te = firstFieldLine(answer, http::field::transfer_encoding);
      te != nullptr && !onlyChunked(te->value())) {
    conn->stream.close();
    return fail(errorf("unsupported transfer encoding {}", quote(te->value())));
  }
  // One clean length, whatever list of equal values (or leading zeros) the site sent.
  if (auto length = parser->content_length(); length) {
    const std::string clean = std::to_string(*length);
    const std::size_t lines = fieldLineCount(answer, http::field::content_length);
    if (lines > 1 || (lines == 1 && firstFieldLine(answer, http::field::content_length)->value() != clean)) {
      answer.set(http::field::content_length, clean);
    }
  }
  if (parser->is_done()) {
    // No body (HEAD, 204, 304, or an empty one): the connection is free at once.
    binding.release();
    if (sent.complete && parser->keep_alive() && conn->buffer.size() == 0) {
      pool.put(std::move(conn));
    } else {
      conn->stream.close();
    }
    response.body = std::make_unique<StringBodyReader>(std::string());
    return response;
  }

  const bool gzipped = askedForGzip && [&] {
    const auto* coding = firstFieldLine(answer, http::field::content_encoding);
    return coding != nullptr && equalsIgnoreAsciiCase(trimAsciiSpace(coding->value()), "gzip");
  }();
  response.body = std::make_unique<UpstreamBodyReader>(pool, std::move(conn), std::move(parser), sent.complete, cancel);
  binding.handOver();
  if (gzipped) {
    answer.erase(http::field::content_encoding);
    answer.erase(http::field::content_length);
    response.body = std::make_unique<GzipBodyReader>(std::move(response.body));
  }
  return response;
}

}  // namespace orvane::net
