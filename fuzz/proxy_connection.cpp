// Raw bytes from a hostile client, as one whole connection to the running proxy: the proxy
// never crashes, never hangs on one input, and keeps accepting. The proxy runs in developer
// mode in front of a tiny site on 127.0.0.1 so that accepted requests go all the way through
// forwarding, the redirect rewrite and the markup injection. "@HOST@" in an input becomes the
// proxy's own host, so that inputs can get past the host check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "community/controller.h"
#include "proxy/server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kInputBound = std::chrono::milliseconds(1500);

int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::abort();  // the proxy stopped accepting
  }
  return fd;
}

// Waits for `fd` to become ready for `events` until the deadline; false when it did not.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    return false;
  }
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

// The site: reads a request's head, answers by what the request line asks for, and closes.
void serveSiteConnection(int fd) {
  const auto deadline = Clock::now() + kInputBound;
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024 && waitFor(fd, POLLIN, deadline)) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  std::string answer;
  if (line.find("hostile-redirect") != std::string_view::npos) {
    answer =
        "HTTP/1.1 302 Found\r\nLocation: /fine\r\nLocation: https:evil.example/x\r\nLocation: //evil.example\r\n"
        "Content-Length: 0\r\n\r\n";
  } else if (line.find("cors") != std::string_view::npos) {
    answer =
        "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://evil.example\r\n"
        "Access-Control-Allow-Credentials: true\r\nContent-Length: 2\r\n\r\nok";
  } else if (line.find("redirect") != std::string_view::npos) {
    answer = "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/next?a=1#f\r\nContent-Length: 0\r\n\r\n";
  } else if (line.find("stream") != std::string_view::npos) {
    answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "7\r\ndata: 1\r\n0\r\n\r\n";
  } else {
    const std::string page = "<html><head><title>t</title></head><body class=\"layout\"><p>hello</p></body></html>";
    answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nSet-Cookie: tallowmer_session=s1\r\n"
        "Content-Length: " +
        std::to_string(page.size()) + "\r\n\r\n" + page;
  }
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  while (waitFor(fd, POLLIN, deadline) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

struct Harness {
  int sitePort = 0;
  int proxyPort = 0;
  std::string proxyHost;
  std::unique_ptr<orvane::appController> controller;
  orvane::DesktopProxy proxy;

  Harness() {
    char pattern[] = "/tmp/orvane-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::abort();
    }
    ::setenv("XDG_CONFIG_HOME", pattern, 1);
    ::setenv("QUORLEN_DESKTOP_LOCAL_SERVER", "1", 1);
    const int site = listenLoopback(sitePort);
    std::thread([site] {
      for (;;) {
        const int fd = ::accept4(site, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::thread(serveSiteConnection, fd).detach();
        }
      }
    }).detach();
    controller = std::make_unique<orvane::appController>("", -1);
    (void)controller->loadSettings();
    auto started = orvane::startDesktopProxy(*controller, "http://127.0.0.1:" + std::to_string(sitePort));
    if (!started) {
      std::abort();
    }
    proxy = std::move(*started);
    proxyHost = proxy.address.substr(std::string_view("http://").size());
  }
};

Harness& harness() {
  static Harness* instance = new Harness();  // lives as long as the process
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (auto at = bytes.find("@HOST@"); at != std::string::npos; at = bytes.find("@HOST@", at + h.proxyHost.size())) {
    bytes.replace(at, 6, h.proxyHost);
  }

  const int fd = connectLoopback(std::stoi(h.proxyHost.substr(h.proxyHost.rfind(':') + 1)));
  const auto deadline = Clock::now() + kInputBound;
  std::size_t sent = 0;
  char buffer[16 * 1024];
  // Write and read together, so that a proxy answering early never blocks the writing.
  while (sent < bytes.size() && Clock::now() < deadline) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      continue;
    }
    if ((p.revents & POLLIN) != 0 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
      break;  // the proxy closed the connection
    }
    if ((p.revents & POLLOUT) != 0) {
      const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) {
        break;
      }
      sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if ((p.revents & (POLLERR | POLLHUP)) != 0) {
      break;
    }
  }
  ::shutdown(fd, SHUT_WR);
  while (waitFor(fd, POLLIN, deadline) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
