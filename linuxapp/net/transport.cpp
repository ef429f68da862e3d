#include "net/transport.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include "core/text.h"
#include "net/close_on_exec.h"
#include "net/field_lines.h"
#include "net/gzip.h"

namespace orvane::net {

namespace {

namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using ResponseParser = StreamParser<false>;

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

bool isIdempotent(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::options ||
         method == http::verb::trace;
}

std::string hostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return concat({"[", host, "]:", port});
  }
  return concat({host, ":", port});
}

// The idle connections a request may use: its origin, the outbound proxy it goes through, and
// the io_context whose reactor watches them.
std::string buildPoolKey(const Origin& origin, const std::optional<OutboundProxy>& proxy, const void* context) {
  std::array<char, 2 * sizeof(std::uintptr_t)> hex{};
  const auto end =
      std::to_chars(hex.data(), hex.data() + hex.size(), reinterpret_cast<std::uintptr_t>(context), 16).ptr;
  std::string key =
      concat({origin.scheme, "://", hostPort(origin.host, origin.port), " on ", std::string_view(hex.data(), end)});
  if (proxy) {
    key += concat({" via ", hostPort(proxy->host, proxy->port), " ", proxy->authorization});
  }
  return key;
}

// The same, shared: a thread's requests nearly always go to one site, so the key it built last
// is kept and handed out again instead of being built for every request.
std::shared_ptr<const std::string> poolKeyFor(const Origin& origin, const std::optional<OutboundProxy>& proxy,
                                              const void* context) {
  struct Built {
    Origin origin;
    std::optional<OutboundProxy> proxy;
    const void* context = nullptr;
    std::shared_ptr<const std::string> key;
  };
  thread_local Built last;
  if (last.key == nullptr || last.context != context || last.origin != origin || last.proxy != proxy) {
    last = Built{origin, proxy, context, std::make_shared<const std::string>(buildPoolKey(origin, proxy, context))};
  }
  return last.key;
}

// The framing fields of a forwarded request follow its body, never what the window sent.
Framing setRequestFraming(OutgoingRequest& request) {
  auto& header = request.header;
  eraseFieldLines(header, http::field::content_length);
  eraseFieldLines(header, http::field::transfer_encoding);
  if (request.body != nullptr && request.contentLength) {
    header.set(http::field::content_length, std::to_string(*request.contentLength));
    return *request.contentLength > 0 ? Framing::length : Framing::none;
  }
  if (request.body != nullptr) {
    header.set(http::field::transfer_encoding, "chunked");
    return Framing::chunked;
  }
  // Many servers expect a length on methods that usually carry a body, even when empty.
  if (header.method() != http::verb::get && header.method() != http::verb::head) {
    header.set(http::field::content_length, "0");
  }
  return Framing::none;
}

bool onlyChunked(std::string_view transferEncoding) {
  http::token_list tokens{transferEncoding};
  auto it = tokens.begin();
  return it != tokens.end() && equalsIgnoreAsciiCase(*it, "chunked") && ++it == tokens.end();
}

}  // namespace

struct Connection {
  explicit Connection(AnyStream s) : stream(std::move(s)) { buffer.reserve(kIoPieceBytes); }
  AnyStream stream;
  beast::flat_buffer buffer;
  std::string key;
  bool reused = false;
  Clock::time_point idleSince;
  std::vector<char> scratch;
};

AnyStream& UpgradedConnection::stream() { return connection->stream; }
beast::flat_buffer& UpgradedConnection::buffered() { return connection->buffer; }

void ExchangeCancel::cancel() {
  canceled_ = true;
  if (auto connection = connection_.lock()) {
    connection->stream.close();
  }
}

// Idle keep-alive connections, per origin (and outbound proxy) and io_context. Shared by every thread.
struct Transport::Pool {
  explicit Pool(const TransportOptions& options) : options(options) {}

  // The most recently kept connection to the key. `probe` first asks the socket whether the site
  // has closed it (a system call); a request that may simply go again on a fresh connection
  // skips that and finds out by sending.
  std::shared_ptr<Connection> take(const std::string& key, bool probe) {
    for (;;) {
      std::shared_ptr<Connection> conn;
      {
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) {
          return nullptr;
        }
        conn = std::move(it->second.back());  // the most recently used is the likeliest alive
        it->second.pop_back();
        --total;
      }
      const bool open = probe ? conn->stream.idleAndOpen() : conn->stream.socket().is_open();
      if (Clock::now() - conn->idleSince < options.idleTimeout && open) {
        conn->reused = true;
        return conn;
      }
      conn->stream.close();
    }
  }

  void put(std::shared_ptr<Connection> conn) {
    std::vector<std::shared_ptr<Connection>> evicted;
    {
      std::lock_guard lock(mu);
      if (closed) {
        evicted.push_back(std::move(conn));
      } else {
        conn->idleSince = Clock::now();
        auto& list = idle[conn->key];
        list.push_back(std::move(conn));
        ++total;
        if (list.size() > options.maxIdlePerOrigin) {
          evicted.push_back(std::move(list.front()));
          list.pop_front();
          --total;
        }
        while (total > options.maxIdle) {
          evictOldestLocked(evicted);
        }
      }
    }
    for (auto& c : evicted) {
      c->stream.close();
    }
  }

  void evictOldestLocked(std::vector<std::shared_ptr<Connection>>& evicted) {
    std::deque<std::shared_ptr<Connection>>* oldest = nullptr;
    for (auto& [key, list] : idle) {
      if (!list.empty() && (oldest == nullptr || list.front()->idleSince < oldest->front()->idleSince)) {
        oldest = &list;
      }
    }
    if (oldest == nullptr) {
      total = 0;
      return;
    }
    evicted.push_back(std::move(oldest->front()));
    oldest->pop_front();
    --total;
  }

  void closeAll(bool forever) {
    std::unordered_map<std::string, std::deque<std::shared_ptr<Connection>>> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
      total = 0;
      closed = closed || forever;
    }
    for (auto& [key, list] : all) {
      for (auto& c : list) {
        c->stream.close();
      }
    }
  }

  std::size_t count() const {
    std::lock_guard lock(mu);
    return total;
  }

  const TransportOptions& options;
  mutable std::mutex mu;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Connection>>> idle;
  std::size_t total = 0;
  bool closed = false;
};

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

  ~UpstreamBodyReader() override { drop(); }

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
  // then sends the answer in one piece. The bytes are copied out of the connection's buffer,
  // since the connection goes back to the pool at once.
  std::optional<std::string_view> takeWhole() override {
    if (!conn_) {
      return std::nullopt;
    }
    const auto remaining = parser_->content_length_remaining();
    if (!remaining || parser_->chunked() || conn_->buffer.size() < *remaining) {
      return std::nullopt;
    }
    whole_.resize(*remaining);
    for (std::size_t got = 0; got < whole_.size();) {
      auto n = inner_.readBuffered(asio::buffer(whole_.data() + got, whole_.size() - got));
      if (!n || !*n || **n == 0) {
        drop();  // cannot be: every byte is here, and a body of known length has no framing to fail
        return std::nullopt;
      }
      got += **n;
    }
    release();
    return whole_;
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
    detach();
    if (reusable_ && parser_->keep_alive() && !parser_->need_eof() && conn_->buffer.size() == 0) {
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
  std::string whole_;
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
  while (!state.done) {
    co_await state.signal->async_wait(kNoThrow);
  }
}

}  // namespace

Result<Origin> originOf(const boost::urls::url_view_base& url) {
  Origin origin;
  origin.scheme = asciiLower(url.scheme());
  if (origin.scheme != "http" && origin.scheme != "https") {
    return fail(errorf("unsupported protocol scheme {}", quote(url.scheme())));
  }
  origin.host = url.host_address();
  if (origin.host.empty()) {
    return fail(makeError("no host in request URL"));
  }
  origin.port = url.has_port() && !url.port().empty() ? std::string(url.port())
                                                      : std::string(origin.scheme == "https" ? "443" : "80");
  origin.authority = url.encoded_host_and_port();
  return origin;
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), tls_(options_.tls), pool_(std::make_unique<Pool>(options_)) {}

asio::ssl::context& Transport::tlsContext() {
  std::call_once(tlsOnce_, [this] {
    if (!tls_) {
      tls_ = makeClientTlsContext();
    }
  });
  return *tls_;
}

Transport::~Transport() { pool_->closeAll(true); }

void Transport::closeIdleConnections() { pool_->closeAll(true); }

void Transport::dropIdleConnections() { pool_->closeAll(false); }

std::size_t Transport::idleConnectionCount() const { return pool_->count(); }

namespace {

// One connection attempt on a socket opened close-on-exec (Asio's connect would open it
// without).
asio::awaitable<boost::system::error_code> connectCloseOnExec(beast::tcp_stream& stream,
                                                              const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  stream.socket().close(ec);
  openCloseOnExec(stream.socket(), endpoint.protocol(), ec);
  if (!ec) {
    std::tie(ec) = co_await stream.async_connect(endpoint, kNoThrow);
  }
  co_return ec;
}

// Hands the connected socket's descriptor back to the reactor as if it were new. The wait for
// the connect left the socket watched for writability for good, so every acknowledgement from
// the site would wake the thread; watched afresh, it wakes it only for what the site sends (a
// write that has to wait asks for writability again).
Status watchAfresh(tcp::socket& socket) {
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) {
    return fail(systemError(ec));
  }
  const auto fd = socket.release(ec);
  if (ec) {
    return fail(systemError(ec));
  }
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return fail(systemError(ec));
  }
  return {};
}

asio::awaitable<Result<beast::tcp_stream>> dial(const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(kConnectTimeout);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    std::uint16_t portNumber = 0;
    std::from_chars(port.data(), port.data() + port.size(), portNumber);
    ec = co_await connectCloseOnExec(stream, tcp::endpoint(address, portNumber));
  } else {
    tcp::resolver resolver(ex);
    auto [resolveEc, results] = co_await resolver.async_resolve(host, port, kNoThrow);
    if (resolveEc) {
      co_return fail(wrapf(systemError(resolveEc), "could not resolve {}", host));
    }
    ec = asio::error::host_not_found;
    for (auto it = results.begin(); ec && ec != beast::error::timeout && it != results.end(); ++it) {
      ec = co_await connectCloseOnExec(stream, it->endpoint());
    }
  }
  if (ec) {
    co_return fail(wrapf(systemError(ec), "could not connect to {}", hostPort(host, port)));
  }
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (auto watched = watchAfresh(stream.socket()); !watched) {
    co_return fail(wrapf(std::move(watched.error()), "could not connect to {}", hostPort(host, port)));
  }
  co_return std::move(stream);
}

// Asks an HTTP proxy for a tunnel to the origin (for https targets).
asio::awaitable<Status> openTunnel(beast::tcp_stream& stream, const Origin& origin, const OutboundProxy& proxy) {
  const std::string target = hostPort(origin.host, origin.port);
  http::request<http::empty_body> connect{http::verb::connect, target, 11};
  connect.set(http::field::host, target);
  if (!proxy.authorization.empty()) {
    connect.set(http::field::proxy_authorization, proxy.authorization);
  }
  auto [writeEc, written] = co_await http::async_write(stream, connect, kNoThrow);
  if (writeEc) {
    co_return fail(wrapf(systemError(writeEc), "could not reach outbound proxy {}", hostPort(proxy.host, proxy.port)));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a tunnel's answer has no body
  auto [readEc, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  if (readEc) {
    co_return fail(
        wrapf(systemError(readEc), "could not read the answer of outbound proxy {}", hostPort(proxy.host, proxy.port)));
  }
  const auto& answer = parser.get();
  if (answer.result_int() != 200) {
    co_return fail(errorf("outbound proxy {} refused the tunnel to {}: {} {}", hostPort(proxy.host, proxy.port), target,
                          answer.result_int(), std::string_view(answer.reason())));
  }
  if (buffer.size() > 0) {
    co_return fail(errorf("outbound proxy {} sent data before the tunnel opened", hostPort(proxy.host, proxy.port)));
  }
  co_return Status{};
}

}  // namespace

namespace {

// The request as it goes on the wire, and what its exchange needs to know about it.
struct PreparedRequest {
  std::optional<OutboundProxy> proxy;  // the outbound proxy the connection goes through
  std::shared_ptr<const std::string> poolKey;  // the idle connections it may use
  Framing framing = Framing::none;
  bool headRequest = false;
  bool askedForGzip = false;
  bool retryable = false;  // may go again on a fresh connection
};

// Absolute form and credentials for a plain outbound proxy, gzip asked for unless the request
// chose its own encoding or a byte range, and the framing fields that its body needs.
Result<PreparedRequest> prepareRequest(OutgoingRequest& request, const OutboundProxyConfig& proxies,
                                       const asio::any_io_executor& ex) {
  const Origin& origin = request.origin;
  if (origin.scheme != "http" && origin.scheme != "https") {
    return fail(errorf("unsupported protocol scheme {}", quote(origin.scheme)));
  }
  auto proxy = outboundProxyFor(proxies, origin.scheme, origin.host, origin.port);
  if (!proxy) {
    return fail(std::move(proxy.error()));
  }
  PreparedRequest prepared;
  prepared.proxy = std::move(*proxy);

  auto& header = request.header;
  header.version(11);
  if (prepared.proxy && origin.scheme == "http") {
    header.target(fmt::format("http://{}{}", origin.authority, std::string_view(header.target())));
    if (!prepared.proxy->authorization.empty()) {
      header.set(http::field::proxy_authorization, prepared.proxy->authorization);
    }
  }
  prepared.headRequest = header.method() == http::verb::head;
  prepared.askedForGzip = firstFieldLine(header, http::field::accept_encoding) == nullptr &&
                          firstFieldLine(header, http::field::range) == nullptr && !prepared.headRequest;
  if (prepared.askedForGzip) {
    header.set(http::field::accept_encoding, "gzip");
  }
  prepared.framing = setRequestFraming(request);
  prepared.retryable = request.body == nullptr && isIdempotent(header.method());

  // Idle connections are kept per io_context as well: an exchange takes only those that its own
  // thread's reactor watches, so one io_context per thread shares nothing but the pool's lock.
  prepared.poolKey = poolKeyFor(origin, prepared.proxy, &asio::query(ex, asio::execution::context));
  return prepared;
}

// What became of sending the request and reading the answer's header.
struct SentRequest {
  std::unique_ptr<ResponseParser> parser;  // holds the final answer's header when readEc is clear
  boost::system::error_code readEc;        // why no answer's header came
  RelayStatus written;                     // what became of the request on the wire
  bool unsent = false;                     // the request could not even be handed to the connection
  bool complete = false;                   // the whole request went out before the answer came
};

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
  sent.written = co_await writeMessage(conn->stream, request.header, nullptr, prepared.framing, {});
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
                 asio::bind_cancellation_slot(stopWriter.slot(), [&writer](std::exception_ptr) {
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

// Sends the request on `conn` and reads the answer's header. Not a coroutine itself: a request
// without a body, nearly every one, takes the one with the smaller frame.
asio::awaitable<SentRequest> sendRequest(const std::shared_ptr<Connection>& conn, OutgoingRequest& request,
                                         const PreparedRequest& prepared) {
  return request.body == nullptr ? sendBodilessRequest(conn, request, prepared)
                                 : sendRequestWithBody(conn, request, prepared);
}

bool closedBeforeAnswer(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

Error windowClosed() { return makeError("the window closed the connection"); }

}  // namespace

// Gives the exchange's cancel the site's connection while the exchange owns it, and takes it
// back when the exchange lets go of the connection (at the latest when this goes out of scope),
// so that a cancel never closes a connection that serves another exchange by then.
class ExchangeBinding {
 public:
  ExchangeBinding(ExchangeCancel* cancel, const std::shared_ptr<Connection>& conn) : cancel_(cancel) {
    if (cancel_ != nullptr) {
      cancel_->connection_ = conn;
      if (cancel_->canceled()) {
        conn->stream.close();
      }
    }
  }
  ~ExchangeBinding() { release(); }
  ExchangeBinding(const ExchangeBinding&) = delete;
  ExchangeBinding& operator=(const ExchangeBinding&) = delete;

  void release() {
    if (cancel_ != nullptr) {
      cancel_->connection_.reset();
      cancel_ = nullptr;
    }
  }
  // The answer's body reader owns the connection (and this duty) from now on.
  void handOver() { cancel_ = nullptr; }

 private:
  ExchangeCancel* cancel_;
};

asio::awaitable<Result<std::shared_ptr<Connection>>> Transport::openConnection(
    const Origin& origin, const std::optional<OutboundProxy>& proxy, const std::string& poolKey) {
  const std::string& dialHost = proxy ? proxy->host : origin.host;
  const std::string& dialPort = proxy ? proxy->port : origin.port;
  auto tcpStream = co_await dial(dialHost, dialPort);
  if (!tcpStream) {
    co_return fail(std::move(tcpStream.error()));
  }
  if (proxy && origin.scheme == "https") {
    if (auto tunnel = co_await openTunnel(*tcpStream, origin, *proxy); !tunnel) {
      co_return fail(std::move(tunnel.error()));
    }
  }
  tcpStream->expires_never();
  std::shared_ptr<Connection> conn;
  if (origin.scheme == "https") {
    TlsStream tls(std::move(*tcpStream), tlsContext());
    if (auto prepared = prepareClientTls(tls, origin.host); !prepared) {
      co_return fail(std::move(prepared.error()));
    }
    tls.next_layer().expires_after(kTlsHandshakeTimeout);
    auto [handshakeEc] = co_await tls.async_handshake(ssl::stream_base::client, kNoThrow);
    if (handshakeEc) {
      co_return fail(
          wrapf(systemError(handshakeEc), "TLS handshake with {} failed", hostPort(origin.host, origin.port)));
    }
    tls.next_layer().expires_never();
    conn = std::make_shared<Connection>(AnyStream(std::move(tls)));
  } else {
    conn = std::make_shared<Connection>(AnyStream(std::move(*tcpStream)));
  }
  conn->key = poolKey;
  co_return conn;
}

namespace {

// The answer whose header `sent` holds: a protocol switch, an answer without a body (its
// connection free at once), or one whose body streams from the connection.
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

}  // namespace

asio::awaitable<Result<IncomingResponse>> Transport::roundTrip(OutgoingRequest& request, ExchangeCancel* cancel) {
  auto prepared = prepareRequest(request, options_.proxy, co_await asio::this_coro::executor);
  if (!prepared) {
    co_return fail(std::move(prepared.error()));
  }
  const Origin& origin = request.origin;
  for (int attempt = 0;; ++attempt) {
    if (cancel != nullptr && cancel->canceled()) {
      co_return fail(windowClosed());
    }
    // A second attempt probes: the site may have closed every kept connection at once.
    std::shared_ptr<Connection> conn = pool_->take(*prepared->poolKey, !prepared->retryable || attempt > 0);
    if (!conn) {
      auto opened = co_await openConnection(origin, prepared->proxy, *prepared->poolKey);
      if (!opened) {
        co_return fail(std::move(opened.error()));
      }
      conn = std::move(*opened);
    }
    ExchangeBinding binding(cancel, conn);
    SentRequest sent = co_await sendRequest(conn, request, *prepared);
    if (!sent.readEc) {
      co_return answerFrom(*pool_, std::move(conn), sent, prepared->askedForGzip, binding, cancel);
    }
    // No answer came.
    binding.release();
    if (cancel != nullptr && cancel->canceled()) {
      co_return fail(windowClosed());
    }
    if (!sent.written.source) {
      co_return fail(wrap(std::move(sent.written.source.error()), "could not read the request body"));
    }
    if (conn->reused && prepared->retryable && closedBeforeAnswer(sent.readEc) && attempt == 0) {
      continue;  // the site had closed the idle connection: once more on a fresh one
    }
    if (sent.unsent) {
      co_return fail(wrapf(std::move(sent.written.sink.error()), "could not send the request to {}",
                           hostPort(origin.host, origin.port)));
    }
    co_return fail(
        wrapf(systemError(sent.readEc), "could not read the response from {}", hostPort(origin.host, origin.port)));
  }
}

}  // namespace orvane::net
