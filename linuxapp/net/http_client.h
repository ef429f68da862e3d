// The app's own HTTP requests (readiness probes, session checks, sign-in, presence pings), made
// one at a time and synchronously on top of the forwarding transport: the same dialling, TLS
// verification, outbound proxy rules and interim-answer handling as forwarded traffic. Every
// exchange gets a fresh transport and io_context on the calling thread, so one client may be
// used from several threads at once.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "net/outbound_proxy.h"

namespace orvane::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;                     // absolute http:// or https:// address
  boost::beast::http::fields headers;  // sent in their order; Host is always set by the client
  std::string body;                    // sent with its Content-Length (0 for a body-less POST)
  // A deadline of the caller's (e.g. a readiness wait) that cuts the exchange short as well.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct HttpResponse {
  unsigned status = 0;
  std::string url;                     // the address that gave this answer (after redirects)
  boost::beast::http::fields headers;  // as received; repeated names (Set-Cookie) all kept
  std::string body;                    // the first `keepBodyBytes` bytes of the body
  // Set when the body could not be read to its end (time-out, reset, larger than the bound);
  // status and headers are valid all the same.
  std::optional<Error> bodyError;
};

// A chain of redirects may take at most this many requests, the first one included.
inline constexpr int kMaxRedirectRequests = 10;

struct HttpClient {
  // Time-out for the whole exchange: connecting, TLS, every redirect and reading the body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Follow 301/302/303/307/308 up to kMaxRedirectRequests requests; otherwise a redirect is
  // the answer, with its own headers (the Set-Cookie lines of a sign-in's 302).
  bool followRedirects = true;
  // TLS settings for https; null means a context over the system's CA store, made per exchange.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // The outbound proxy rules, read from the environment when the client is made. Loopback
  // targets never go through a proxy.
  OutboundProxyConfig proxy = outboundProxyFromEnvironment();
  // How much of the body to hand back; the rest is read and dropped.
  std::size_t keepBodyBytes = 0;
  // Reading stops (with `bodyError`) after this many body bytes.
  std::size_t maxBodyBytes = std::size_t{8} << 20;
  std::string userAgent = "orvane-community-linux/1";  // sent unless the request names one

  // One exchange. Errors name the method, the address (its password, if any, hidden) and what
  // failed, e.g. `GET "http://127.0.0.1:1/": could not connect to 127.0.0.1:1: connection
  // refused`. A time-out's error carries std::errc::timed_out; an eleventh request in a
  // redirect chain fails with "stopped after 10 redirects".
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request) const;
};

}  // namespace orvane::net
