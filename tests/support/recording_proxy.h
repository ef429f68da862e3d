// An outbound HTTP proxy for tests, on 127.0.0.1: it records the target of each absolute-form
// request it is sent and relays the request to one port on 127.0.0.1, whatever host it names,
// so a test can point HTTP_PROXY at it and use a host name only the proxy knows.
#pragma once

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

class RecordingProxy {
 public:
  explicit RecordingProxy(int relayPort) : relayPort_(relayPort), acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~RecordingProxy() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    {
      const std::lock_guard lock(mu_);
      for (int fd : open_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    for (auto& t : connections_) {
      t.join();
    }
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  [[nodiscard]] std::string url() const {
    return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port());
  }
  // The request targets it was sent, in order.
  [[nodiscard]] std::vector<std::string> targets() const {
    const std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) {
        return;
      }
      const std::lock_guard lock(mu_);
      open_.push_back(socket.native_handle());
      connections_.emplace_back([this, s = std::move(socket)]() mutable {
        relay(s);
        const std::lock_guard done(mu_);
        std::erase(open_, s.native_handle());  // still open here, so the number is still ours
      });
    }
  }

  // Keep-alive towards the client; a fresh connection to the relay port per request.
  void relay(tcp::socket& client) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(client, buffer, request, ec);
      if (ec) {
        return;
      }
      {
        const std::lock_guard lock(mu_);
        targets_.emplace_back(request.target());
      }
      if (auto target = boost::urls::parse_uri(request.target())) {
        request.target(target->encoded_resource());
      }
      request.erase(http::field::proxy_authorization);
      boost::asio::io_context io;
      tcp::socket upstream(io);
      upstream.connect(
          tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(relayPort_)), ec);
      http::response<http::string_body> answer;
      boost::beast::flat_buffer upstreamBuffer;
      if (!ec) {
        http::write(upstream, request, ec);
      }
      if (!ec) {
        http::read(upstream, upstreamBuffer, answer, ec);
      }
      if (ec) {
        return;
      }
      http::write(client, answer, ec);
      if (ec) {
        return;
      }
    }
  }

  int relayPort_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accepting_;
  std::vector<std::thread> connections_;
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::string> targets_;
};

}  // namespace orvane::testing
