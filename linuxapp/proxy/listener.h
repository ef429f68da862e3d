// The proxy's listening side: loopback listeners with the ports they were given, the I/O
// threads (one io_context each, a connection pinned to one for its whole life), the peer check
// that lets only the member's own processes in, and the shutdown that stops accepting, closes
// idle connections and gives active ones a short grace.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/blocking_pool.h"
#include "net/transport.h"
#include "proxy/community_ports.h"
#include "proxy/exchange.h"
#include "proxy/server.h"
#include "proxy/window_connection.h"

namespace orvane {

class ProxyServer {
 public:
  ProxyServer(appController& controller, DesktopProxyOptions options);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Listens on `port`, or on a port the system picks for 0.
  Status listen(std::uint16_t port);
  // Starts the threads and the accepting.
  void start();

  [[nodiscard]] const std::string& proxyHost() const { return proxyHost_; }

  // The origin of the community with the session key `tenantKey`, opened on first use (see
  // DesktopProxy::communityOrigin).
  Result<std::string> communityOrigin(std::string_view tenantKey);
  // True when `host` ("127.0.0.1:<port>") is the proxy address or a community's origin opened so far.
  bool servesHost(std::string_view host);

  // Closes the site connections kept for reuse (see DesktopProxy::dropSiteConnections).
  void dropSiteConnections() { transport_.dropIdleConnections(); }

  // Stop accepting, close idle connections, give active ones up to 2 s, then close whatever
  // is left and stop the threads. Safe to call more than once.
  void shutdown();

 private:
  // One listener and the handling of what it accepts.
  struct Listener {
    Listener(asio::io_context& ioc, ProxyContext requestContext, WindowConnectionTimeouts timeouts,
             const std::atomic<bool>& stopping)
        : acceptor(ioc.get_executor()), context(std::move(requestContext)), settings{context, timeouts, stopping} {}
    asio::ip::tcp::acceptor acceptor;
    ProxyContext context;
    ConnectionSettings settings;
  };

  // A listener on 127.0.0.1:`port` (0: any free port), not yet accepting.
  Result<std::unique_ptr<Listener>> openListener(std::uint16_t port);
  ProxyContext requestContext(std::string host);
  void startAccepting(Listener& listener);

  void forEachConnection(const std::function<void(ConnectionSlot&)>& action);
  std::shared_ptr<ConnectionSlot> registerConnection(asio::any_io_executor executor);
  bool unregisterConnection(const std::shared_ptr<ConnectionSlot>& slot);

  asio::awaitable<void> serve(Listener& listener);
  asio::awaitable<std::tuple<boost::system::error_code, asio::ip::tcp::socket>> acceptConnection(
      asio::ip::tcp::acceptor& acceptor);
  asio::awaitable<bool> admitPeer(const ConnectionSettings& settings, net::AnyStream& stream, std::span<char> scratch);
  asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const ConnectionSettings& settings);

  static unsigned ioThreadCount();
  static std::vector<std::unique_ptr<asio::io_context>> makeContexts();
  asio::io_context& nextContext() { return *contexts_[nextContext_++ % contexts_.size()]; }

  appController& controller_;
  net::Transport transport_;
  DesktopProxyOptions options_;
  std::string proxyHost_;
  std::shared_ptr<RefusalLog> refusals_ = std::make_shared<RefusalLog>();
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
  std::size_t nextContext_ = 0;                       // used by the accepting coroutines only, all on the first thread
  std::vector<std::unique_ptr<Listener>> listeners_;  // guarded by mu_ once started
  std::map<std::string, Listener*, std::less<>> communityListeners_;  // by slug; guarded by mu_
  std::mutex portsMu_;                                                // guards ports_ and the ports file
  CommunityPorts ports_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  // Goes before the io_context: its last jobs hand their results to connections' executors.
  net::BlockingPool blocking_;
};

}  // namespace orvane
