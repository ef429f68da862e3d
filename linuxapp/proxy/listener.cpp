#include "proxy/listener.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "core/text.h"
#include "core/thread_name.h"
#include "net/close_on_exec.h"
#include "net/outbound_proxy.h"
#include "proxy/answer_writer.h"
#include "proxy/handler.h"
#include "proxy/peer_owner.h"

namespace orvane {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kShutdownGrace{2};
constexpr std::chrono::seconds kRefusedLinger{1};
constexpr std::size_t kMaxRefusedDrainBytes = 64 * 1024;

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

net::TransportOptions transportOptions() {
  net::TransportOptions options;
  options.proxy = net::outboundProxyFromEnvironment();
  return options;
}

// Closing with unread bytes in the socket resets the connection, which can destroy the
// answer before the peer reads it: stop sending, then read what the peer still sends, for a
// short while.
asio::awaitable<void> lingerBeforeClose(net::AnyStream& stream) {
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

}  // namespace

ProxyServer::ProxyServer(appController& controller, DesktopProxyOptions options)
    : controller_(controller),
      transport_(transportOptions()),
      options_(std::move(options)),
      contexts_(makeContexts()),
      ports_(readCommunityPorts(options_.communityPortsPath, controller.baseDomain)) {
  for (auto& context : contexts_) {
    work_.push_back(asio::make_work_guard(*context));
  }
}

ProxyServer::~ProxyServer() {
  shutdown();
  // The slots hold executors, which must go before their io_contexts do.
  std::lock_guard lock(mu_);
  connections_.clear();
}

ProxyContext ProxyServer::requestContext(std::string host) {
  return ProxyContext{.controller = controller_,
                      .upstreamURL = options_.upstreamURL,
                      .developerMode = options_.developerMode,
                      .hostedSite = options_.hostedSite,
                      .proxyHost = std::move(host),
                      .community = std::nullopt,
                      .proxyAddressHost = proxyHost_,
                      .transport = transport_,
                      .blocking = blocking_,
                      .refusals = refusals_};
}

Result<std::unique_ptr<ProxyServer::Listener>> ProxyServer::openListener(std::uint16_t port) {
  auto listener = std::make_unique<Listener>(*contexts_.front(), requestContext({}), options_.timeouts, stopping_);
  auto& acceptor = listener->acceptor;
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), port);
  net::openCloseOnExec(acceptor, loopback.protocol(), ec);  // not inherited by started programs
  if (!ec) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(loopback, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return fail(wrap(systemError(ec), fmt::format("listen tcp 127.0.0.1:{}", port)));
  }
  const auto local = acceptor.local_endpoint(ec);
  if (ec) {
    return fail(wrap(systemError(ec), "listen tcp 127.0.0.1:0"));
  }
  listener->context.proxyHost = fmt::format("127.0.0.1:{}", local.port());
  return listener;
}

Status ProxyServer::listen(std::uint16_t port) {
  auto listener = openListener(port);
  if (!listener) {
    return fail(listener.error());
  }
  proxyHost_ = (*listener)->context.proxyHost;
  (*listener)->context.proxyAddressHost = proxyHost_;
  listeners_.push_back(std::move(*listener));
  return {};
}

bool ProxyServer::servesHost(std::string_view host) {
  std::lock_guard lock(mu_);
  if (host == proxyHost_) {
    return true;
  }
  for (const auto& [slug, listener] : communityListeners_) {
    if (listener->context.proxyHost == host) {
      return true;
    }
  }
  return false;
}

Result<std::string> ProxyServer::communityOrigin(std::string_view tenantKey) {
  const auto slug = tenantSlugOfSessionKey(tenantKey, controller_.baseDomain);
  if (!slug) {
    return fail(errorf("no community has the key {}", quote(tenantKey)));
  }
  std::uint16_t remembered = 0;
  {
    const std::lock_guard lock(portsMu_);
    if (const auto found = ports_.find(tenantKey); found != ports_.end()) {
      remembered = found->second;
    }
  }
  std::string host;
  {
    std::lock_guard lock(mu_);
    if (shutDown_ || threads_.empty()) {
      return fail(makeError("the desktop proxy is not running"));
    }
    if (const auto found = communityListeners_.find(*slug); found != communityListeners_.end()) {
      return fmt::format("http://{}", found->second->context.proxyHost);
    }
    // The port of the last start when it is free, so that the origin's site data is found again.
    auto listener = openListener(remembered);
    if (!listener && remembered != 0) {
      listener = openListener(0);
    }
    if (!listener) {
      return fail(wrapf(std::move(listener.error()), "could not open the origin of community {}", quote(tenantKey)));
    }
    Listener& opened = **listener;
    opened.context.community = *slug;
    host = opened.context.proxyHost;
    communityListeners_.emplace(*slug, &opened);
    listeners_.push_back(std::move(*listener));
    startAccepting(opened);
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
  if (port != remembered && !options_.communityPortsPath.empty()) {
    const std::lock_guard lock(portsMu_);
    ports_[std::string(tenantKey)] = port;
    if (auto written = writeCommunityPorts(options_.communityPortsPath, ports_); !written) {
      controller_.logf("community ports save failed: {}", written.error());
    }
  }
  return fmt::format("http://{}", host);
}

void ProxyServer::startAccepting(Listener& listener) {
  asio::co_spawn(listener.acceptor.get_executor(), serve(listener), boost::asio::detached);
}

void ProxyServer::start() {
  for (auto& listener : listeners_) {
    startAccepting(*listener);
  }
  for (auto& context : contexts_) {
    threads_.emplace_back([this, &ioc = *context] {
      nameThisThread("proxy-io");
      // An exception out of a completion handler ends only that handler's work.
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          reportProxyFailure(controller_, e.what());
        }
      }
    });
  }
}

void ProxyServer::shutdown() {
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
  asio::post(contexts_.front()->get_executor(), [this] {
    boost::system::error_code ignored;
    std::lock_guard lock(mu_);
    for (auto& listener : listeners_) {
      listener->acceptor.close(ignored);
    }
  });
  forEachConnection([](ConnectionSlot& slot) {
    if (slot.betweenRequests && slot.stream != nullptr) {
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

void ProxyServer::forEachConnection(const std::function<void(ConnectionSlot&)>& action) {
  std::lock_guard lock(mu_);
  for (const auto& slot : connections_) {
    asio::post(slot->executor, [slot, action] { action(*slot); });
  }
}

std::shared_ptr<ConnectionSlot> ProxyServer::registerConnection(asio::any_io_executor executor) {
  auto slot = std::make_shared<ConnectionSlot>();
  slot->executor = std::move(executor);
  std::lock_guard lock(mu_);
  connections_.push_back(slot);
  return slot;
}

// True when it was the last connection.
bool ProxyServer::unregisterConnection(const std::shared_ptr<ConnectionSlot>& slot) {
  std::lock_guard lock(mu_);
  connections_.remove(slot);
  if (connections_.empty()) {
    connectionsGone_.notify_all();
    return true;
  }
  return false;
}

// The serve loop of one listener: accepts until the listener is closed.
asio::awaitable<void> ProxyServer::serve(Listener& listener) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptConnection(listener.acceptor);
    if (ec) {
      if (stopping_) {
        co_return;  // shut down on purpose
      }
      if (isTemporaryAcceptError(ec)) {
        asio::steady_timer pause(listener.acceptor.get_executor(), backoff);
        co_await pause.async_wait(kNoThrow);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      controller_.logf("desktop proxy stopped unexpectedly: {}", systemError(ec));
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(socket), listener.settings), boost::asio::detached);
  }
}

// One I/O thread per core, from one to four. A connection stays on its thread, so a second
// thread adds no hand-overs, only a second core for the window's parallel connections: on two
// cores the CPU time per answer stays what it is with one thread, while four large downloads
// at once go a third faster and a burst of small answers up to a quarter faster.
// The cores counted are those the app may run on (a confined session, taskset), not every core
// of the machine: a thread beyond those only takes turns with the others.
unsigned ProxyServer::ioThreadCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                        ? CPU_COUNT(&allowed)
                        : static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp(cores, 1, 4));
}

std::vector<std::unique_ptr<asio::io_context>> ProxyServer::makeContexts() {
  const unsigned threads = ioThreadCount();
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  return contexts;
}

// The next connection, accepted close-on-exec (Asio's own accept cannot ask for that).
asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> ProxyServer::acceptConnection(
    tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
    tcp::socket socket(nextContext().get_executor());
    if (!ec) {
      net::acceptCloseOnExec(acceptor, socket, ec);
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return std::tuple{ec, std::move(socket)};
    }
  }
}

// Only the member's own processes may use the proxy: a connection that another account on
// the computer opened gets a 403 and is closed. False when the connection must go no
// further.
asio::awaitable<bool> ProxyServer::admitPeer(const ConnectionSettings& settings, net::AnyStream& stream,
                                             std::span<char> scratch) {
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
  settings.context.refusals->write(controller_, "desktop proxy refused a connection from another user");
  co_await answerAndClose(stream, scratch, http::status::forbidden);
  co_await lingerBeforeClose(stream);
  co_return false;
}

asio::awaitable<void> ProxyServer::serveConnection(tcp::socket socket, const ConnectionSettings& settings) {
  auto slot = registerConnection(socket.get_executor());
  try {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    WindowConnection conn(std::move(socket), ec ? std::string() : remote.address().to_string(), *slot, settings);
    if (co_await admitPeer(settings, conn.stream, conn.scratch)) {
      while (co_await serveExchange(conn)) {
      }
    }
    conn.stream.close();
  } catch (const std::exception& e) {
    // The connection's edge: the one catch for everything its steps did not answer.
    reportProxyFailure(controller_, e.what());
  }
  slot->stream = nullptr;
  slot->cancel = nullptr;
  if (unregisterConnection(slot) && !stopping_) {
    returnFreedMemory();  // the window has let go of the proxy for now
  }
}

}  // namespace orvane
