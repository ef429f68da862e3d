#include "proxy/server.h"

#include <malloc.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "core/text.h"
#include "net/any_stream.h"
#include "net/body.h"
#include "net/close_on_exec.h"
#include "net/field_lines.h"
#include "net/transport.h"
#include "proxy/exchange.h"
#include "proxy/handler.h"
#include "proxy/peer_owner.h"
#include "proxy/rules.h"
#include "upstream/upstream.h"

namespace orvane {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using RequestParser = net::StreamParser<true>;
using Clock = std::chrono::steady_clock;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxRequestHeaderBytes = 1024 * 1024;
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
constexpr std::chrono::seconds kShutdownGrace{2};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::chrono::seconds kRefusedLinger{1};
constexpr std::size_t kMaxRefusedDrainBytes = 64 * 1024;

bool isHttpParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Accept failures that pass (too many open files, a connection reset while queued, ...): the
// loop waits a little and goes on.
bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Watches the window's connection while an exchange runs, without taking anything from it: when
// the connection turns readable, a peek tells the window going away (end of stream, reset) from
// its next request arriving early, which stays in the socket for the next read. Going away
// aborts the site's side of the exchange. One per connection, used on its connection's thread.
//
// The readiness wait outlives its exchange and tells the connection when its next request has
// arrived, which is then read at once: no read that finds nothing, and no second operation on
// the socket. Queuing the wait re-registers the socket (one system call), which also makes
// readiness that came before it count.
class WindowWatch : public std::enable_shared_from_this<WindowWatch> {
 public:
  explicit WindowWatch(tcp::socket& socket) : socket_(socket) {}

  void start(net::ExchangeCancel& cancel) {
    cancel_ = &cancel;
    active_ = true;
    if (!pending_) {
      arm();
    }
  }

  // The exchange has ended. A pending wait stays, to end with the next request or the
  // connection.
  void stop() {
    active_ = false;
    cancel_ = nullptr;
  }

  // True while the wait stands: nothing has arrived since it was queued.
  [[nodiscard]] bool waiting() const { return pending_; }

  // Between exchanges, while the wait stands: completes when it ends, that is when the next
  // request arrives (or the connection ends, with the wait's error).
  template <class Token>
  auto async_arrival(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          // Swapped in: this Boost's move assignment of the type-erased handler wraps it in itself.
          Arrival(std::move(handler)).swap(arrival_);
        },
        token);
  }

 private:
  // The wait's handler. Dropped without running (the io_context going away at shutdown), it
  // drops the arrival's handler too: that owns the connection's coroutine, which owns this watch.
  struct WaitEnded {
    explicit WaitEnded(std::shared_ptr<WindowWatch> watch) : self(std::move(watch)) {}
    WaitEnded(WaitEnded&&) noexcept = default;
    WaitEnded& operator=(WaitEnded&&) = delete;
    ~WaitEnded() {
      if (self) {
        self->arrival_ = nullptr;
      }
    }
    void operator()(const boost::system::error_code& ec) {
      const auto watch = std::move(self);
      watch->ended(ec);
    }

    std::shared_ptr<WindowWatch> self;
  };

  void arm() {
    pending_ = true;
    socket_.async_wait(tcp::socket::wait_read, WaitEnded(shared_from_this()));
  }

  void ended(const boost::system::error_code& ec) {
    pending_ = false;
    if (arrival_) {
      // Called at once: this runs on the connection's thread, the one thread of the executor
      // that the waiting coroutine belongs to.
      std::exchange(arrival_, nullptr)(ec);
      return;
    }
    if (!active_ || (ec == asio::error::operation_aborted && !socket_.is_open())) {
      return;
    }
    look();
  }

  void look() {
    char probe = 0;
    ssize_t n = 0;
    do {
      n = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      return;  // the next request: nothing more to watch
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm();
      return;
    }
    cancel_->cancel();
  }

  tcp::socket& socket_;
  net::ExchangeCancel* cancel_ = nullptr;
  bool active_ = false;
  bool pending_ = false;
  using Arrival = asio::any_completion_handler<void(boost::system::error_code)>;
  Arrival arrival_;
};

// Closes the window's connection once it has waited longer than the idle limit for its next
// request. One timer for the connection's whole life, moved on only when it fires: a request
// costs two stores instead of arming and cancelling a timer (which at one connection is a system
// call each time). Used on its connection's thread.
class IdleDeadline : public std::enable_shared_from_this<IdleDeadline> {
 public:
  IdleDeadline(net::AnyStream& stream, Clock::duration limit)
      : timer_(stream.get_executor()), stream_(&stream), limit_(limit) {}

  // The connection waits for its next request from now on.
  void waiting() {
    waiting_ = true;
    since_ = Clock::now();
    if (!armed_) {
      arm(since_ + limit_);
    }
  }
  // A request has begun: the limit no longer applies.
  void busy() { waiting_ = false; }
  // The connection has ended.
  void stop() {
    stream_ = nullptr;
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point due) {
    armed_ = true;
    timer_.expires_at(due);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->armed_ = false;
      if (!ec && self->stream_ != nullptr) {
        self->expired();
      }
    });
  }

  void expired() {
    if (!waiting_) {
      return;  // armed again when the connection next waits
    }
    if (const auto due = since_ + limit_; Clock::now() < due) {
      arm(due);
      return;
    }
    stream_->close();  // the pending read ends, and with it the connection
  }

  asio::steady_timer timer_;
  net::AnyStream* stream_;
  Clock::duration limit_;
  Clock::time_point since_;
  bool waiting_ = false;
  bool armed_ = false;
};

// The request body as the window sends it: answers "100 Continue" when the window waits for
// it, tells the window watcher when the body has ended, and knows a framing fault from the
// window simply going away.
class ClientBody final : public WindowRequestBody {
 public:
  // `settled` runs once the body has been read to its end.
  ClientBody(net::AnyStream& stream, beast::flat_buffer& buffer, RequestParser& parser, std::function<void()> settled)
      : stream_(stream),
        parser_(parser),
        inner_(stream, buffer, parser),
        present_(!parser.is_done()),
        chunked_(parser.chunked()),
        settled_(std::move(settled)) {}

  // The window waits for "100 Continue" before it sends the body.
  void answerContinue() { expectsContinue_ = true; }

  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override {
    if (failed_) {
      co_return fail(makeError("request body already failed"));
    }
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
      malformed_ = isHttpParseError(ec) && ec != http::error::partial_message && ec != http::error::end_of_stream;
      finish(true);
      co_return n;
    }
    if (*n == 0) {
      finish(false);
    }
    co_return n;
  }

  [[nodiscard]] bool ready() const override { return inner_.ready(); }
  [[nodiscard]] const http::fields& trailers() const override { return inner_.trailers(); }
  [[nodiscard]] bool present() const override { return present_; }
  [[nodiscard]] std::optional<std::uint64_t> length() const override {
    if (chunked_) {
      return std::nullopt;
    }
    return parser_.content_length() ? std::optional<std::uint64_t>(*parser_.content_length()) : std::nullopt;
  }
  [[nodiscard]] bool malformed() const override { return malformed_; }

  [[nodiscard]] bool failed() const { return failed_; }
  // True when the window still waits for "100 Continue" before it sends the body.
  [[nodiscard]] bool withheld() const { return expectsContinue_ && !continueSent_; }

 private:
  void finish(bool failed) {
    failed_ = failed_ || failed;
    if (!failed_ && settled_) {
      std::exchange(settled_, nullptr)();
    }
  }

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

// One exchange's facts that the sender needs after the handling took the request.
struct ExchangeState {
  http::verb method = http::verb::get;
  unsigned version = 11;
  bool keepAlive = true;
  bool answered = false;
  bool closeAfter = false;
};

// What the checks of a request's header decided.
struct Admission {
  std::optional<http::status> refusal;  // the status the request is refused with
  bool expectsContinue = false;         // the window waits for "100 Continue"
};

}  // namespace

// A connection as the shutdown sees it. Its fields are used on the connection's thread only.
struct ConnectionSlot {
  asio::any_io_executor executor;
  net::AnyStream* stream = nullptr;
  net::ExchangeCancel* cancel = nullptr;
  bool idle = true;
};

namespace {

// A window's connection and what its exchanges reuse: the read buffer, one piece of scratch
// for writing answers, the watch and the idle deadline.
struct WindowConnection {
  WindowConnection(tcp::socket socket, std::string remote, ConnectionSlot& connectionSlot, Clock::duration idleLimit)
      : stream(beast::tcp_stream(std::move(socket))),
        // Left uninitialised: memory a connection never writes to is never committed.
        scratchBytes(std::make_unique_for_overwrite<char[]>(net::kIoPieceBytes)),
        scratch(scratchBytes.get(), net::kIoPieceBytes),
        watch(std::make_shared<WindowWatch>(stream.socket())),
        idle(std::make_shared<IdleDeadline>(stream, idleLimit)),
        remoteAddress(std::move(remote)),
        slot(connectionSlot) {
    buffer.reserve(net::kIoPieceBytes);
    slot.stream = &stream;
  }
  WindowConnection(const WindowConnection&) = delete;
  WindowConnection& operator=(const WindowConnection&) = delete;
  // However the connection ends (its coroutine may be destroyed without resuming at shutdown),
  // the deadline lets go of the stream.
  ~WindowConnection() { idle->stop(); }

  net::AnyStream stream;
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> scratchBytes;
  std::span<char> scratch;
  std::shared_ptr<WindowWatch> watch;
  std::shared_ptr<IdleDeadline> idle;
  std::string remoteAddress;  // without the port
  ConnectionSlot& slot;
  std::optional<RequestParser> parser;  // the request being served
};

}  // namespace

static net::TransportOptions transportOptions() {
  net::TransportOptions options;
  options.proxy = net::outboundProxyFromEnvironment();
  return options;
}

class ProxyServer {
 public:
  ProxyServer(appController& controller, DesktopProxyOptions options)
      : controller_(controller),
        transport_(transportOptions()),
        options_(std::move(options)),
        contexts_(makeContexts()),
        acceptor_(contexts_.front()->get_executor()) {
    for (auto& context : contexts_) {
      work_.push_back(asio::make_work_guard(*context));
    }
  }

  ~ProxyServer() {
    shutdown();
    // The slots hold executors, which must go before their io_contexts do.
    std::lock_guard lock(mu_);
    connections_.clear();
  }

  // Listens on `port`, or on a port the system picks for 0.
  Status listen(std::uint16_t port) {
    boost::system::error_code ec;
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), port);
    net::openCloseOnExec(acceptor_, loopback.protocol(), ec);  // not inherited by started programs
    if (!ec) {
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
      acceptor_.bind(loopback, ec);
    }
    if (!ec) {
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return orvane::fail(wrap(systemError(ec), fmt::format("listen tcp 127.0.0.1:{}", port)));
    }
    const auto local = acceptor_.local_endpoint(ec);
    if (ec) {
      return orvane::fail(wrap(systemError(ec), "listen tcp 127.0.0.1:0"));
    }
    proxyHost_ = fmt::format("127.0.0.1:{}", local.port());
    context_.emplace(ProxyContext{.controller = controller_,
                                  .upstreamURL = options_.upstreamURL,
                                  .developerMode = options_.developerMode,
                                  .hostedSite = options_.hostedSite,
                                  .proxyHost = proxyHost_,
                                  .transport = transport_,
                                  .blocking = blocking_});
    return {};
  }

  void start() {
    asio::co_spawn(acceptor_.get_executor(), serve(), boost::asio::detached);
    for (auto& context : contexts_) {
      threads_.emplace_back([this, &ioc = *context] {
        // An exception out of a completion handler ends only that handler's work.
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            controller_.logf("desktop proxy error: {}", e.what());
          }
        }
      });
    }
  }

  [[nodiscard]] const std::string& proxyHost() const { return proxyHost_; }

  // Stop accepting, close idle connections, give active ones up to 2 s, then close whatever
  // is left and stop the threads.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      if (shutDown_) {
        return;
      }
      shutDown_ = true;
    }
    stopping_ = true;
    if (threads_.empty()) {
      return;  // never started
    }
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    forEachConnection([](ConnectionSlot& slot) {
      if (slot.idle && slot.stream != nullptr) {
        slot.stream->close();
      }
    });
    transport_.closeIdleConnections();
    {
      std::unique_lock lock(mu_);
      connectionsGone_.wait_until(lock, Clock::now() + kShutdownGrace, [this] { return connections_.empty(); });
    }
    // Past the grace: stop the threads, then close whatever is left. With no thread running,
    // the connections' state can be touched from here.
    for (auto& work : work_) {
      work.reset();
    }
    for (auto& context : contexts_) {
      context->stop();
    }
    for (auto& t : threads_) {
      t.join();
    }
    {
      std::lock_guard lock(mu_);
      for (const auto& slot : connections_) {
        if (slot->cancel != nullptr) {
          slot->cancel->cancel();
        }
        if (slot->stream != nullptr) {
          slot->stream->close();
        }
      }
    }
    transport_.closeIdleConnections();
    threads_.clear();
  }

 private:
  void forEachConnection(const std::function<void(ConnectionSlot&)>& action) {
    std::lock_guard lock(mu_);
    for (const auto& slot : connections_) {
      asio::post(slot->executor, [slot, action] { action(*slot); });
    }
  }

  std::shared_ptr<ConnectionSlot> registerConnection(asio::any_io_executor executor) {
    auto slot = std::make_shared<ConnectionSlot>();
    slot->executor = std::move(executor);
    std::lock_guard lock(mu_);
    connections_.push_back(slot);
    return slot;
  }

  // True when it was the last connection.
  bool unregisterConnection(const std::shared_ptr<ConnectionSlot>& slot) {
    std::lock_guard lock(mu_);
    connections_.remove(slot);
    if (connections_.empty()) {
      connectionsGone_.notify_all();
      return true;
    }
    return false;
  }

  // The serve loop: accepts until the listener is closed.
  asio::awaitable<void> serve() {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await acceptConnection();
      if (ec) {
        if (stopping_) {
          co_return;  // shut down on purpose
        }
        if (isTemporaryAcceptError(ec)) {
          asio::steady_timer pause(acceptor_.get_executor(), backoff);
          co_await pause.async_wait(kNoThrow);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        }
        controller_.logf("desktop proxy stopped unexpectedly: {}", systemError(ec));
        co_return;
      }
      backoff = std::chrono::milliseconds(5);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serveConnection(std::move(socket)), boost::asio::detached);
    }
  }

  // One I/O thread per core, from one to four. A connection stays on its thread, so a second
  // thread adds no hand-overs, only a second core for the window's parallel connections: on two
  // cores the CPU time per answer stays what it is with one thread, while four large downloads
  // at once go a third faster and a burst of small answers up to a quarter faster.
  // The cores counted are those the app may run on (a confined session, taskset), not every core
  // of the machine: a thread beyond those only takes turns with the others.
  static unsigned ioThreadCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                          ? CPU_COUNT(&allowed)
                          : static_cast<int>(std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp(cores, 1, 4));
  }

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts() {
    const unsigned threads = ioThreadCount();
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (unsigned i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    return contexts;
  }

  // The thread for the next connection, in turn.
  asio::io_context& nextContext() { return *contexts_[nextContext_++ % contexts_.size()]; }

  // The next connection, accepted close-on-exec (Asio's own accept cannot ask for that).
  asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> acceptConnection() {
    for (;;) {
      auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kNoThrow);
      tcp::socket socket(nextContext().get_executor());
      if (!ec) {
        net::acceptCloseOnExec(acceptor_, socket, ec);
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return std::tuple{ec, std::move(socket)};
      }
    }
  }

  // Only the member's own processes may use the proxy: a connection that another account on
  // the computer opened gets a 403 and is closed. False when the connection must go no
  // further.
  asio::awaitable<bool> admitPeer(net::AnyStream& stream, std::span<char> scratch) {
    boost::system::error_code ec;
    const auto local = stream.socket().local_endpoint(ec);
    const auto peer = ec ? tcp::endpoint() : stream.socket().remote_endpoint(ec);
    if (ec) {
      co_return false;  // gone already
    }
    const auto owner = loopbackPeerOwner(local, peer);
    if (owner && *owner == ownUid_) {
      co_return true;
    }
    if (!owner && owner.error().is(std::errc::no_such_process)) {
      co_return false;  // the peer closed before it could be looked up
    }
    if (!owner) {
      controller_.logf("desktop proxy could not tell who opened a connection: {}", owner.error());
    }
    context_->refusals->write(controller_, "desktop proxy refused a connection from another user");
    co_await answerAndClose(stream, scratch, http::status::forbidden);
    co_await lingerBeforeClose(stream);
    co_return false;
  }

  // Closing with unread bytes in the socket resets the connection, which can destroy the
  // answer before the peer reads it: stop sending, then read what the peer still sends, for a
  // short while.
  static asio::awaitable<void> lingerBeforeClose(net::AnyStream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.tcpStream().expires_after(kRefusedLinger);
    std::array<char, 4096> sink{};
    std::size_t read = 0;
    while (read < kMaxRefusedDrainBytes) {
      auto [readEc, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
      if (readEc) {
        break;
      }
      read += n;
    }
    stream.tcpStream().expires_never();
  }

  asio::awaitable<void> serveConnection(tcp::socket socket) {
    auto slot = registerConnection(socket.get_executor());
    try {
      co_await runConnection(std::move(socket), *slot);
    } catch (const std::exception& e) {
      controller_.logf("desktop proxy error: {}", e.what());
    }
    slot->stream = nullptr;
    slot->cancel = nullptr;
    if (unregisterConnection(slot) && !stopping_) {
      returnFreedMemory();  // the window has let go of the proxy for now
    }
  }

  asio::awaitable<void> runConnection(tcp::socket socket, ConnectionSlot& slot) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    WindowConnection conn(std::move(socket), ec ? std::string() : remote.address().to_string(), slot,
                          options_.timeouts.idle);
    if (co_await admitPeer(conn.stream, conn.scratch)) {
      while (co_await serveExchange(conn)) {
      }
    }
    conn.stream.close();
  }

  // One exchange on the window's connection: its request read and checked, handled, and the
  // connection made ready for the next. False when the connection must end.
  asio::awaitable<bool> serveExchange(WindowConnection& conn) {
    // The exchange's large parts live with the connection or in the request, so that this
    // coroutine's frame stays small enough for Asio to keep and reuse.
    auto& parser = conn.parser.emplace();
    parser.header_limit(kMaxRequestHeaderBytes);
    parser.body_limit(boost::none);
    conn.slot.idle = conn.buffer.size() == 0;
    if (stopping_ && conn.slot.idle) {
      co_return false;
    }
    if (auto readEc = co_await readRequestHeader(conn, parser)) {
      co_await answerUnreadableRequest(conn, readEc);
      co_return false;
    }

    ExchangeState exchange;
    exchange.method = parser.get().method();
    exchange.version = parser.get().version();
    exchange.keepAlive = parser.keep_alive();
    net::ExchangeCancel cancel;
    // However this exchange ends (its frame may be destroyed without resuming at shutdown),
    // nothing may keep pointing at `cancel` afterwards.
    struct ForgetCancel {
      WindowWatch& watch;
      ConnectionSlot& slot;
      ~ForgetCancel() {
        watch.stop();
        slot.cancel = nullptr;
      }
    } forgetCancel{*conn.watch, conn.slot};
    // The window is watched once its request has been read whole; a protocol switch is not
    // watched, since its bytes belong to the tunnel.
    struct WatchWindow {
      WindowConnection& conn;
      net::ExchangeCancel& cancel;
      bool upgrade;
      void operator()() const {
        if (!upgrade) {
          conn.watch->start(cancel);
        }
      }
    } watchWindow{conn, cancel, !upgradeType(parser.get()).empty()};
    // One reference captured, so that the function holds it in place rather than on the heap.
    ClientBody body(conn.stream, conn.buffer, parser, [&watchWindow] { watchWindow(); });
    IncomingRequest request{std::move(parser.get().base()), {}, body, conn.remoteAddress, cancel};
    const Admission admission = checkRequest(request.header, request.url);
    if (admission.refusal) {
      co_await answerAndClose(conn.stream, conn.scratch, *admission.refusal);
      co_return false;
    }
    if (admission.expectsContinue) {
      body.answerContinue();
    }
    if (parser.is_done()) {
      watchWindow();
    }
    // One reference captured, so that the Send holds it in place rather than on the heap.
    struct AnswerTo {
      ProxyServer& server;
      ExchangeState& exchange;
      WindowConnection& conn;
    } answerTo{*this, exchange, conn};
    const Send send = [&answerTo](ProxyAnswer& answer) {
      auto& [server, exchange, conn] = answerTo;
      return server.writeAnswer(exchange, conn.stream, conn.buffer, conn.scratch, answer);
    };
    conn.slot.cancel = &cancel;
    try {
      co_await serveDesktopRequest(*context_, request, send);
    } catch (const std::exception& e) {
      controller_.logf("desktop proxy error: {}", e.what());
    }
    conn.watch->stop();
    conn.slot.cancel = nullptr;
    switch (nextRequest(exchange, parser, body)) {
      case NextRequest::none:
        co_return false;
      case NextRequest::ready:
        co_return true;
      case NextRequest::afterBody:
        co_return co_await drain(body);
    }
    co_return false;
  }

  // The checks a request's header passes before it is handled: its framing, its target (parsed
  // into `url`), and an "Expect" that the proxy can meet.
  static Admission checkRequest(const http::request_header<>& header, boost::urls::url& url) {
    auto parsed = parseLenientURL(header.target());
    if (requestFramingProblem(header) || !parsed) {
      return {.refusal = http::status::bad_request};
    }
    url = std::move(*parsed);
    Admission admission;
    if (const auto* expect = net::firstFieldLine(header, http::field::expect); expect != nullptr) {
      if (header.version() < 11 || !equalsIgnoreAsciiCase(trimAsciiSpace(expect->value()), "100-continue")) {
        return {.refusal = http::status::expectation_failed};
      }
      admission.expectsContinue = true;
    }
    return admission;
  }

  // A request that could not be read: a header too large or broken is answered, and the
  // connection ends.
  asio::awaitable<void> answerUnreadableRequest(WindowConnection& conn, const boost::system::error_code& readEc) {
    if (readEc == http::error::header_limit) {
      co_await answerAndClose(conn.stream, conn.scratch, http::status::request_header_fields_too_large);
    } else if (isHttpParseError(readEc) && readEc != http::error::end_of_stream &&
               readEc != http::error::partial_message) {
      co_await answerAndClose(conn.stream, conn.scratch, http::status::bad_request);
    }
    endAfterReadError(conn.stream, readEc);
  }

  // After an answer: whether the connection may carry the next request, and whether an unread
  // body stands between this request and the next (it is skipped when it is small).
  enum class NextRequest { none, ready, afterBody };
  NextRequest nextRequest(const ExchangeState& exchange, const RequestParser& parser, const ClientBody& body) const {
    if (!exchange.answered || exchange.closeAfter || !exchange.keepAlive || stopping_) {
      return NextRequest::none;
    }
    if (parser.is_done()) {
      return NextRequest::ready;
    }
    if (body.failed() || body.withheld()) {
      return NextRequest::none;
    }
    return NextRequest::afterBody;
  }

  // Reads the next request's header. The window may keep a connection idle for a while, but
  // once a request has begun its header must arrive in good time; neither limit outlasts the
  // header, so nothing that follows (an upload, a long answer, an event stream) is cut.
  asio::awaitable<boost::system::error_code> readRequestHeader(WindowConnection& conn, RequestParser& parser) {
    auto& stream = conn.stream;
    auto& buffer = conn.buffer;
    auto& deadline = stream.tcpStream();
    if (buffer.size() == 0) {
      conn.idle->waiting();
      boost::system::error_code ec;
      std::size_t n = 0;
      if (conn.watch->waiting()) {
        // The last exchange's watch still waits: the request is read as soon as it ends.
        std::tie(ec) = co_await conn.watch->async_arrival(kNoThrow);
        if (!ec) {
          n = stream.readNow(buffer.prepare(net::kIoPieceBytes), ec);
        }
      }
      if (!ec && n == 0) {
        std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(net::kIoPieceBytes), kNoThrow);
      }
      conn.idle->busy();
      buffer.commit(n);
      if (ec) {
        co_return ec == asio::error::eof ? boost::system::error_code(http::error::end_of_stream) : ec;
      }
    }
    conn.slot.idle = false;
    // A header that is here whole, as it nearly always is, is parsed at once.
    boost::system::error_code parsed;
    net::parseBuffered(parser, buffer, parsed);
    if (parsed != http::error::need_more && (parsed || parser.is_header_done())) {
      deadline.expires_never();
      co_return parsed;
    }
    deadline.expires_after(options_.timeouts.header);
    const auto ec = co_await net::readHeader(stream, buffer, parser);
    deadline.expires_never();
    co_return ec;
  }

  // How a connection ends after `ec`: an aborted operation (shutdown) is silence; the window
  // closing its side is a clean end, answered by closing ours.
  static void endAfterReadError(net::AnyStream& stream, const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
      return;
    }
    boost::system::error_code ignored;
    if (ec == http::error::end_of_stream || ec == asio::error::eof) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  asio::awaitable<bool> drain(ClientBody& body) {
    std::array<char, 16 * 1024> sink{};
    std::size_t drained = 0;
    while (drained <= kMaxDrainBytes) {
      auto n = co_await body.read(asio::buffer(sink));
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

  asio::awaitable<void> answerAndClose(net::AnyStream& stream, std::span<char> scratch, http::status status) {
    http::response_header<> header;
    header.result(status);
    header.version(11);
    header.set(http::field::content_type, "text/plain; charset=utf-8");
    header.set(http::field::connection, "close");
    std::string text =
        fmt::format("{} {}", static_cast<unsigned>(status), std::string_view(http::obsolete_reason(status)));
    header.set(http::field::content_length, std::to_string(text.size()));
    net::StringBodyReader body(std::move(text));
    co_await net::writeMessage(stream, header, &body, net::Framing::length, scratch);
  }

  asio::awaitable<Status> writeAnswer(ExchangeState& exchange, net::AnyStream& stream, beast::flat_buffer& buffer,
                                      std::span<char> scratch, ProxyAnswer& answer) {
    if (exchange.answered) {
      co_return fail(makeError("the request was already answered"));
    }
    exchange.answered = true;
    auto& header = answer.header;
    header.version(11);
    net::eraseFieldLines(header, http::field::transfer_encoding);
    const unsigned status = header.result_int();
    const bool bodiless = exchange.method == http::verb::head || status / 100 == 1 || status == 204 || status == 304;

    std::optional<net::StringBodyReader> text;
    net::BodyReader* body = answer.body;
    net::Framing framing = net::Framing::none;
    if (answer.upgrade != nullptr) {
      framing = net::Framing::none;
    } else if (body == nullptr) {
      if (status != 204 && status != 304 && status / 100 != 1) {
        header.set(http::field::content_length, std::to_string(answer.text.size()));
      }
      if (!bodiless && !answer.text.empty()) {
        text.emplace(std::move(answer.text));
        body = &*text;
        framing = net::Framing::length;
      }
    } else if (bodiless) {
      framing = net::Framing::none;
    } else if (net::firstFieldLine(header, http::field::content_length) != nullptr) {
      framing = net::Framing::length;
    } else if (exchange.version >= 11) {
      header.set(http::field::transfer_encoding, "chunked");
      framing = net::Framing::chunked;
    } else {
      framing = net::Framing::close;  // an HTTP/1.0 window learns the end from the close
      exchange.closeAfter = true;
    }
    if (answer.upgrade == nullptr) {
      if (exchange.closeAfter || !exchange.keepAlive || stopping_) {
        header.set(http::field::connection, "close");
        exchange.closeAfter = true;
      } else if (exchange.version < 11) {
        header.set(http::field::connection, "keep-alive");
      }
    }

    const auto relay = co_await net::writeMessage(stream, header, body, framing, scratch);
    if (!relay.ok()) {
      // A cut-off exchange cannot go on: the window sees the connection end mid-answer.
      exchange.closeAfter = true;
      co_return fail(!relay.sink ? relay.sink.error() : relay.source.error());
    }
    if (answer.upgrade != nullptr) {
      exchange.closeAfter = true;
      co_await net::joinStreams(stream, buffer, answer.upgrade->stream(), answer.upgrade->buffered());
    }
    co_return Status{};
  }

  appController& controller_;
  net::Transport transport_;
  DesktopProxyOptions options_;
  std::string proxyHost_;
  std::optional<ProxyContext> context_;
  const uid_t ownUid_ = ::geteuid();

  std::mutex mu_;
  std::condition_variable connectionsGone_;
  std::list<std::shared_ptr<ConnectionSlot>> connections_;
  bool shutDown_ = false;
  std::atomic<bool> stopping_{false};

  // Declared last: the I/O objects go first when the server is destroyed. One io_context per
  // thread, each connection on one of them for its whole life: a connection's steps never run
  // on two threads, so they need no strand.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::size_t nextContext_ = 0;  // used by the accepting coroutine only
  tcp::acceptor acceptor_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  // Goes before the io_context: its last jobs hand their results to connections' executors.
  net::BlockingPool blocking_;
};

DesktopProxyOptions desktopProxyOptionsFromEnvironment(std::string upstreamURL, std::uint16_t preferredPort) {
  return DesktopProxyOptions{.upstreamURL = std::move(upstreamURL),
                             .developerMode = shouldUseLocalDesktopServer(),
                             .hostedSite = hostedSiteBaseFromEnvironment(),
                             .preferredPort = preferredPort,
                             .timeouts = {}};
}

void keepFreedMemoryForPages() {
  ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

void returnFreedMemory() { ::malloc_trim(0); }

Result<DesktopProxy> startDesktopProxy(appController& controller, DesktopProxyOptions options) {
  keepFreedMemoryForPages();
  const std::uint16_t preferredPort = options.preferredPort;
  auto server = std::make_shared<ProxyServer>(controller, std::move(options));
  // The preferred port when it is free, else any.
  Status listening = server->listen(preferredPort);
  if (!listening && preferredPort != 0) {
    listening = server->listen(0);
  }
  if (!listening) {
    return fail(wrap(std::move(listening.error()), "could not start local desktop proxy"));
  }
  server->start();
  DesktopProxy proxy;
  proxy.address = fmt::format("http://{}", server->proxyHost());
  proxy.shutdown = [server] { server->shutdown(); };
  return proxy;
}

Result<DesktopProxy> startDesktopProxy(appController& controller, std::string upstreamURL,
                                       std::uint16_t preferredPort) {
  return startDesktopProxy(controller, desktopProxyOptionsFromEnvironment(std::move(upstreamURL), preferredPort));
}

}  // namespace orvane
