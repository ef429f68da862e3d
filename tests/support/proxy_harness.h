// Test parts for the proxy: a site on 127.0.0.1 whose connections each run a handler on their
// own thread (plain blocking sockets, so the site never shares the proxy's machinery), a client
// that speaks raw HTTP/1.1, and a fixture that runs the proxy in front of them with a log file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "community/controller.h"
#include "proxy/server.h"
#include "support/temp_dir.h"

namespace orvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Reads that would block longer than this fail instead, so a broken proxy fails a test rather
// than hanging it.
inline constexpr int kSocketTimeoutSeconds = 20;

inline void setSocketTimeout(int fd, int seconds = kSocketTimeoutSeconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One connection to the test site, as its handler sees it.
// True when the peer closed (or reset) the connection with nothing more sent: bytes already
// buffered or arriving, or the read time-out, count as not closed.
inline bool peerClosed(tcp::socket& socket, const beast::flat_buffer& buffer) {
  if (buffer.size() > 0) {
    return false;
  }
  char c = 0;
  beast::error_code ec;
  const auto n = socket.read_some(asio::buffer(&c, 1), ec);
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

class SiteConnection {
 public:
  explicit SiteConnection(tcp::socket socket) : socket_(std::move(socket)) {
    setSocketTimeout(socket_.native_handle());
  }

  // One whole request; nullopt when the connection ends (or breaks) first.
  std::optional<http::request<http::string_body>> readRequest() {
    http::request_parser<http::string_body> parser;
    if (!readWith(parser, [](auto&... args) { http::read(args...); })) {
      return std::nullopt;
    }
    return parser.release();
  }

  // A request's header only; its body is left for readBodySome().
  std::optional<http::request_header<>> readRequestHeader(http::request_parser<http::buffer_body>& parser) {
    if (!readWith(parser, [](auto&... args) { http::read_header(args...); })) {
      return std::nullopt;
    }
    return parser.get().base();
  }

  void write(std::string_view raw) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(raw.data(), raw.size()), ec);
    if (ec) {
      lastError_ = ec;
    }
  }

  // True when the peer closed (or reset) the connection; extra bytes or the read time-out
  // count as not closed.
  bool waitClosed() { return peerClosed(socket_, buffer_); }

  void resetConnection() {
    ::linger l{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(socket_.release());
  }

  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }
  [[nodiscard]] beast::error_code lastError() const { return lastError_; }

 private:
  // Runs `read(socket, buffer, parser, ec)` with no limit a test site would meet; false (and
  // the error kept) when it failed.
  template <class Parser, class Read>
  bool readWith(Parser& parser, Read read) {
    parser.header_limit(4 * 1024 * 1024);
    parser.body_limit(boost::none);
    beast::error_code ec;
    read(socket_, buffer_, parser, ec);
    if (ec) {
      lastError_ = ec;
      return false;
    }
    return true;
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  beast::error_code lastError_;
};

// Holds whoever passes it (a save, a site's answer) until the test releases it; released at the
// latest when it goes, so nothing stays parked after a failed test.
class HoldGate {
 public:
  ~HoldGate() { release(); }
  // Called where the work is to be held: waits until released.
  void pass() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // True once something waits at the gate (false after `timeout`).
  bool awaitArrival(std::chrono::seconds timeout = std::chrono::seconds(kSocketTimeoutSeconds)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [this] { return arrived_; });
  }
  void release() {
    const std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Holds again from now on.
  void reset() {
    const std::lock_guard lock(mu_);
    arrived_ = released_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

// A site on 127.0.0.1 with a thread per connection running `handler`.
class TestSite {
 public:
  using Handler = std::function<void(SiteConnection&)>;

  explicit TestSite(Handler handler) : handler_(std::move(handler)), acceptor_(ioc_) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    listenFd_ = acceptor_.native_handle();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~TestSite() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : openFds_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    for (auto& t : connectionThreads_) {
      t.join();
    }
  }

  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int connectionCount() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) {
        return;
      }
      ++accepted_;
      const int fd = socket.native_handle();
      {
        std::lock_guard lock(mu_);
        openFds_.push_back(fd);
      }
      connectionThreads_.emplace_back([this, fd, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
        {
          SiteConnection connection(std::move(*s));
          handler_(connection);
          std::lock_guard lock(mu_);
          openFds_.remove(fd);
        }
      });
    }
  }

  Handler handler_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::list<int> openFds_;
  std::thread acceptThread_;
  std::vector<std::thread> connectionThreads_;
};

// What a site saw: each request, whole, in order of arrival.
class RequestLog {
 public:
  void add(http::request<http::string_body> request) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  [[nodiscard]] std::vector<http::request<http::string_body>> all() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  [[nodiscard]] http::request<http::string_body> last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? http::request<http::string_body>() : requests_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<http::request<http::string_body>> requests_;
};

// A site that records every request and answers each with `respond` (keep-alive).
inline TestSite::Handler recordingSite(RequestLog& log,
                                       std::function<std::string(const http::request<http::string_body>&)> respond) {
  return [&log, respond = std::move(respond)](SiteConnection& c) {
    while (auto request = c.readRequest()) {
      const std::string answer = respond(*request);
      log.add(std::move(*request));
      c.write(answer);
    }
  };
}

inline std::string okAnswer(std::string_view body = "ok", std::string_view contentType = "text/plain") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A raw HTTP/1.1 client of the proxy.
class TestClient {
 public:
  explicit TestClient(int port) : socket_(ioc_), host_("127.0.0.1:" + std::to_string(port)) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
    setSocketTimeout(socket_.native_handle());
  }

  // Sends the bytes as they are, except that the placeholder hosts "Host: window" and
  // "Host: w" become the proxy's own host, as the window sends it (the proxy refuses others).
  void send(std::string_view raw) {
    const std::string bytes = withProxyHost(raw);
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  }

  // Sends the bytes exactly as given.
  void sendRaw(std::string_view raw) { asio::write(socket_, asio::buffer(raw.data(), raw.size())); }

  // One whole answer (trailers end up among the fields); nullopt and `error` when reading
  // failed.
  std::optional<http::response<http::string_body>> read(bool headRequest = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(headRequest);
    http::read(socket_, buffer_, parser, error);
    if (error) {
      return std::nullopt;
    }
    return parser.release();
  }

  std::optional<http::response<http::string_body>> request(std::string_view raw, bool headRequest = false) {
    send(raw);
    return read(headRequest);
  }

  // Reads until the proxy closes the connection; true when it did so cleanly or by reset
  // without sending anything more.
  bool closedByProxy() { return peerClosed(socket_, buffer_); }

  void close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }
  beast::error_code error;

 private:
  std::string withProxyHost(std::string_view raw) const {
    std::string bytes(raw);
    for (std::string_view placeholder : {"\r\nHost: window\r\n", "\r\nHost: w\r\n"}) {
      const std::string real = "\r\nHost: " + host_ + "\r\n";
      for (auto at = bytes.find(placeholder); at != std::string::npos; at = bytes.find(placeholder, at + real.size())) {
        bytes.replace(at, placeholder.size(), real);
      }
    }
    return bytes;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  std::string host_;
  beast::flat_buffer buffer_;
};

// Reads raw bytes until `needle` has arrived; false on a read error.
inline bool readUntil(TestClient& client, std::string& seen, std::string_view needle) {
  std::array<char, 4096> piece{};
  while (seen.find(needle) == std::string::npos) {
    beast::error_code ec;
    const auto n = client.socket().read_some(asio::buffer(piece), ec);
    if (ec) {
      return false;
    }
    seen.append(piece.data(), n);
  }
  return true;
}

inline std::string getRequest(std::string_view target, std::string_view extraHeaders = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: window\r\n" + std::string(extraHeaders) + "\r\n";
}

// The proxy in front of test sites, with a controller whose log goes to a temporary file.
// The environment that the proxy reads is cleared for each test.
class ProxyFixture : public ::testing::Test {
 protected:
  ProxyFixture() {
    logPath_ = dir_ / "orvane-linuxapp.log";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    controller_ = std::make_unique<appController>(dir_.str(), logFd_);
    (void)controller_->loadSettings();
  }

  ~ProxyFixture() override {
    stopProxy();
    controller_.reset();
    ::close(logFd_);
  }

  // Chooses the main community, whose address is `publicBase` (a test site's address).
  void chooseCommunity(const std::string& publicBase) {
    publicBase_.emplace("ORVANE_PUBLIC_BASE_URL", publicBase);
    (void)controller_->updateTenantSelection("");
  }

  // The mode and the base domain are settled when the app starts: the controller starts again
  // with what the environment says now (and the settings file the first one wrote). Call it
  // before starting the proxy.
  void restartController(bool developerMode = false) {
    ASSERT_FALSE(proxy_) << "the proxy keeps the configuration it started with";
    controller_ = std::make_unique<appController>(dir_.str(), logFd_, tenantBaseDomain(), developerMode);
    (void)controller_->loadSettings();
  }
  void useDeveloperMode() {
    developerMode_.emplace("QUORLEN_DESKTOP_LOCAL_SERVER", "1");
    restartController(true);
  }

  void startProxy(const std::string& upstreamURL = "http://127.0.0.1:9") {
    startProxy(desktopProxyOptionsFromEnvironment(upstreamURL));
  }

  void startProxy(DesktopProxyOptions options) {
    auto started = startDesktopProxy(*controller_, std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    proxy_ = std::move(*started);
    const auto colon = proxy_->address.rfind(':');
    port_ = std::stoi(proxy_->address.substr(colon + 1));
  }

  void stopProxy() {
    if (proxy_) {
      proxy_->shutdown();
      proxy_.reset();
    }
  }

  // The member is signed in with `session`, and the app's own requests (the heartbeat's) go
  // through the proxy.
  void signedInThroughProxy(const std::string& session) {
    controller_->setSavedSession(session);
    controller_->setProxyURL(proxy_->address);
  }

  [[nodiscard]] std::vector<std::string> logLines() const {
    std::ifstream in(logPath_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // "[<time>] <message>": the message only.
      const auto close = line.find("] ");
      lines.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return lines;
  }

  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
  ScopedEnv noDeveloperMode_{"QUORLEN_DESKTOP_LOCAL_SERVER", std::nullopt};
  ScopedEnv noHttpProxy_{"HTTP_PROXY", std::nullopt};
  ScopedEnv noHttpProxyLower_{"http_proxy", std::nullopt};
  ScopedEnv noHttpsProxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv noHttpsProxyLower_{"https_proxy", std::nullopt};
  ScopedEnv noNoProxy_{"NO_PROXY", std::nullopt};
  ScopedEnv noNoProxyLower_{"no_proxy", std::nullopt};
  std::optional<ScopedEnv> publicBase_;
  std::optional<ScopedEnv> developerMode_;
  std::string logPath_;
  int logFd_ = -1;
  std::unique_ptr<appController> controller_;
  std::optional<DesktopProxy> proxy_;
  int port_ = 0;
};

// The proxy in front of one recording site, with the main community chosen there: the set-up
// of the tests that send the proxy bad or hostile input and then check that it still serves.
class SiteBehindProxyFixture : public ProxyFixture {
 protected:
  void startBehind(std::function<std::string(const http::request<http::string_body>&)> respond) {
    site_ = std::make_unique<TestSite>(recordingSite(seen_, std::move(respond)));
    chooseCommunity(site_->url());
    startProxy();
  }
  void TearDown() override {
    stopProxy();
    site_.reset();
  }

  // The proxy still serves a fresh connection normally (for a site that answers "fine").
  void expectStillServing() {
    TestClient client(port_);
    auto answer = client.request(getRequest("/after"));
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->body(), "fine");
  }

  RequestLog seen_;
  std::unique_ptr<TestSite> site_;
};

}  // namespace orvane::testing
