#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <exception>
#include <utility>

#include "core/text.h"
#include "net/close_on_exec.h"
#include "net/tls.h"

namespace orvane::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreAsciiCase(h.name, name)) {
      return h.value;
    }
  }
  return {};
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (equalsIgnoreAsciiCase(h.name, name)) {
      out.push_back(h.value);
    }
  }
  return out;
}

namespace {

// Where one request goes, taken from its address.
struct Endpoint {
  bool tls = false;
  std::string host;  // for connecting and the certificate check (IPv6 without brackets)
  std::string port;
  std::string hostHeader;  // host[:port] as written in the address
  std::string target;      // path and query
  [[nodiscard]] std::string hostPort() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }
};

Result<urls::url> parseAddress(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    return fail(errorf("invalid address: {}", parsed.error().message()));
  }
  return urls::url(*parsed);
}

Result<Endpoint> endpointOf(const urls::url& u) {
  Endpoint ep;
  const std::string scheme = asciiLower(u.scheme());
  if (scheme == "https") {
    ep.tls = true;
  } else if (scheme != "http") {
    return fail(errorf("unsupported protocol scheme {}", quote(u.scheme())));
  }
  ep.host = u.host_address();
  if (ep.host.empty()) {
    return fail(makeError("no host in the request address"));
  }
  ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (ep.tls ? "443" : "80");
  ep.hostHeader = std::string(u.encoded_host_and_port());
  if (u.has_port() && u.port().empty()) {  // "host:" means the default port
    ep.hostHeader.pop_back();
  }
  std::string path = std::string(u.encoded_path());
  ep.target = path.empty() ? "/" : path;
  if (u.has_query()) {
    ep.target += "?" + std::string(u.encoded_query());
  }
  return ep;
}

bool isToken(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

bool isFieldValue(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Status checkRequestShape(const HttpRequest& request) {
  if (!isToken(request.method)) {
    return fail(errorf("invalid method {}", quote(request.method)));
  }
  for (const auto& h : request.headers) {
    if (!isToken(h.name)) {
      return fail(errorf("invalid header field name {}", quote(h.name)));
    }
    if (!isFieldValue(h.value)) {
      return fail(errorf("invalid header field value for {}", quote(h.name)));
    }
  }
  return {};
}

Error ioError(const boost::system::error_code& ec) { return systemError(std::error_code(ec)); }

// "<phase>: timed out", testable as std::errc::timed_out.
Error timeoutError(std::string_view phase) {
  Error e = makeError("timed out");
  e.code = std::make_error_code(std::errc::timed_out);
  return wrap(std::move(e), std::string(phase));
}

bool isRedirectStatus(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Everything one send owns. The io_context runs on the caller's thread only, so the timer's
// handler and the exchange never run at the same time.
struct Exchange {
  explicit Exchange(const HttpClient& client) : client(client), resolver(io), timer(io) {}

  const HttpClient& client;
  asio::io_context io{1};
  tcp::resolver resolver;
  asio::steady_timer timer;
  std::shared_ptr<asio::ssl::context> tlsContext;
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> secure;
  bool timedOut = false;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // The deadline passed: cut off whatever is in flight and refuse to start anything new.
  void abort() {
    timedOut = true;
    resolver.cancel();
    if (plain || secure) {
      boost::system::error_code ignored;
      lowest().socket().close(ignored);
    }
  }

  void closeConnection() {
    if (plain || secure) {
      boost::system::error_code ignored;
      lowest().socket().close(ignored);
    }
    secure.reset();
    plain.reset();
  }

  Error failure(const boost::system::error_code& ec, std::string_view phase) const {
    return timedOut ? timeoutError(phase) : wrap(ioError(ec), std::string(phase));
  }
};

// One hop's answer: the response and, when it is a redirect to follow, where it points.
struct HopResult {
  HttpResponse response;
  std::optional<urls::url> next;
};

template <class Stream>
asio::awaitable<Result<HopResult>> exchangeOn(Stream& stream, Exchange& ex, const HttpRequest& hop, const Endpoint& ep,
                                              const urls::url& address) {
  boost::system::error_code ec;
  http::request<http::string_body> req;
  const http::verb verb = http::string_to_verb(hop.method);
  if (verb == http::verb::unknown) {
    req.method_string(hop.method);
  } else {
    req.method(verb);
  }
  req.target(ep.target);
  req.version(11);
  req.set(http::field::host, ep.hostHeader);
  bool namedAgent = false;
  for (const auto& h : hop.headers) {
    if (equalsIgnoreAsciiCase(h.name, "Host")) {
      continue;  // the address decides the host
    }
    namedAgent = namedAgent || equalsIgnoreAsciiCase(h.name, "User-Agent");
    req.insert(h.name, h.value);
  }
  if (!namedAgent && !ex.client.userAgent.empty()) {
    req.set(http::field::user_agent, ex.client.userAgent);
  }
  req.body() = hop.body;
  req.prepare_payload();

  if (ex.timedOut) {
    co_return fail(timeoutError("send request"));
  }
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return fail(ex.failure(ec, "send request"));
  }

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {  // interim 1xx answers (other than a protocol switch) precede the real one
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->body_limit(boost::none);  // the bound is ours to enforce, while reading the body
    if (verb == http::verb::head) {
      parser->skip(true);
    }
    if (ex.timedOut) {
      co_return fail(timeoutError("read response"));
    }
    co_await http::async_read_header(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return fail(ex.failure(ec, "read response"));
    }
    const unsigned status = parser->get().result_int();
    if (status < 100 || status > 199 || status == 101) {
      break;
    }
  }

  HopResult out;
  auto& msg = parser->get();
  out.response.status = msg.result_int();
  out.response.url = std::string(address.buffer());
  for (const auto& field : msg) {
    out.response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }

  if (ex.client.followRedirects && isRedirectStatus(out.response.status)) {
    const std::string location(trimAsciiSpace(out.response.header("Location")));
    if (!location.empty()) {
      auto ref = urls::parse_uri_reference(location);
      urls::url next;
      if (!ref || !urls::resolve(address, *ref, next)) {
        co_return fail(errorf("failed to parse Location header {}", quote(location)));
      }
      next.remove_fragment();
      out.next = std::move(next);
      co_return out;  // the redirect's own body is of no interest
    }
  }

  std::array<char, 16 * 1024> chunk{};
  std::size_t bodyBytes = 0;
  while (!parser->is_done()) {
    msg.body().data = chunk.data();
    msg.body().size = chunk.size();
    if (ex.timedOut) {
      out.response.bodyError = timeoutError("read response body");
      break;
    }
    co_await http::async_read(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) {
      ec = {};
    }
    const std::size_t got = chunk.size() - msg.body().size;
    const std::size_t room = ex.client.keepBodyBytes - std::min(ex.client.keepBodyBytes, out.response.body.size());
    out.response.body.append(chunk.data(), std::min(got, room));
    bodyBytes += got;
    if (bodyBytes > ex.client.maxBodyBytes) {
      out.response.bodyError = errorf("response body is larger than {} bytes", ex.client.maxBodyBytes);
      break;
    }
    if (ec) {
      out.response.bodyError = ex.failure(ec, "read response body");
      break;
    }
  }
  co_return out;
}

asio::awaitable<Result<HopResult>> sendHop(Exchange& ex, const HttpRequest& hop, const urls::url& address) {
  auto ep = endpointOf(address);
  if (!ep) {
    co_return fail(ep.error());
  }
  boost::system::error_code ec;

  // Resolve, unless the address names an IP already.
  tcp::resolver::results_type endpoints;
  const auto literal = asio::ip::make_address(ep->host, ec);
  if (!ec) {
    unsigned short port = 0;
    const auto [ptr, perr] = std::from_chars(ep->port.data(), ep->port.data() + ep->port.size(), port);
    if (perr != std::errc() || ptr != ep->port.data() + ep->port.size()) {
      co_return fail(errorf("invalid port {}", quote(ep->port)));
    }
    endpoints = tcp::resolver::results_type::create(tcp::endpoint(literal, port), ep->host, ep->port);
  } else {
    if (ex.timedOut) {
      co_return fail(timeoutError("lookup " + ep->host));
    }
    ec = {};
    endpoints = co_await ex.resolver.async_resolve(ep->host, ep->port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return fail(ex.failure(ec, "lookup " + ep->host));
    }
  }

  if (ep->tls) {
    if (!ex.tlsContext) {
      ex.tlsContext = ex.client.tls ? ex.client.tls : makeClientTlsContext();
    }
    ex.secure.emplace(ex.io, *ex.tlsContext);
    if (auto prepared = prepareClientTls(*ex.secure, ep->host); !prepared) {
      co_return fail(prepared.error());
    }
  } else {
    ex.plain.emplace(ex.io);
  }

  const std::string connectPhase = "connect to " + ep->hostPort();
  if (ex.timedOut) {
    co_return fail(timeoutError(connectPhase));
  }
  // Try each address in turn; a deadline that closed the socket ends the walk.
  // Each socket is opened close-on-exec, which Asio's connect would not do.
  ec = asio::error::host_not_found;
  for (auto it = endpoints.begin(); ec && !ex.timedOut && it != endpoints.end(); ++it) {
    boost::system::error_code ignored;
    ex.lowest().socket().close(ignored);
    ec = {};
    net::openCloseOnExec(ex.lowest().socket(), it->endpoint().protocol(), ec);
    if (!ec) {
      co_await ex.lowest().socket().async_connect(*it, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (ec || ex.timedOut) {
    co_return fail(ex.failure(ec, connectPhase));
  }

  if (ex.secure) {
    const std::string tlsPhase = "TLS handshake with " + ep->hostPort();
    if (ex.timedOut) {
      co_return fail(timeoutError(tlsPhase));
    }
    co_await ex.secure->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return fail(ex.failure(ec, tlsPhase));
    }
    co_return co_await exchangeOn(*ex.secure, ex, hop, *ep, address);
  }
  co_return co_await exchangeOn(*ex.plain, ex, hop, *ep, address);
}

asio::awaitable<Result<HttpResponse>> sendAll(Exchange& ex, HttpRequest hop) {
  auto parsed = parseAddress(hop.url);
  if (!parsed) {
    co_return fail(wrapf(parsed.error(), "{} {}", hop.method, quote(hop.url)));
  }
  urls::url address = std::move(*parsed);
  const std::string firstHost = asciiLower(address.host_address());
  for (int requests = 1;; ++requests) {
    auto result = co_await sendHop(ex, hop, address);
    ex.closeConnection();
    if (!result) {
      co_return fail(wrapf(result.error(), "{} {}", hop.method, quote(std::string(address.buffer()))));
    }
    if (!result->next) {
      co_return std::move(result->response);
    }
    urls::url next = std::move(*result->next);
    if (requests >= kMaxRedirectRequests) {
      co_return fail(errorf("{} {}: stopped after {} redirects", hop.method, quote(std::string(next.buffer())),
                            kMaxRedirectRequests));
    }
    const unsigned status = result->response.status;
    // 301/302/303 turn into a body-less GET (HEAD stays HEAD); 307/308 repeat the request.
    if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      std::erase_if(hop.headers, [](const HttpHeader& h) {
        return equalsIgnoreAsciiCase(h.name, "Content-Type") || equalsIgnoreAsciiCase(h.name, "Content-Length");
      });
    }
    // Credentials go only where they were meant to go.
    if (asciiLower(next.host_address()) != firstHost) {
      std::erase_if(hop.headers, [](const HttpHeader& h) {
        return equalsIgnoreAsciiCase(h.name, "Cookie") || equalsIgnoreAsciiCase(h.name, "Authorization");
      });
    }
    address = std::move(next);
  }
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  if (auto shape = checkRequestShape(request); !shape) {
    return fail(wrapf(shape.error(), "{} {}", request.method, quote(request.url)));
  }
  Exchange ex(*this);
  auto deadline = Clock::now() + timeout;
  if (request.deadline && *request.deadline < deadline) {
    deadline = *request.deadline;
  }
  ex.timer.expires_at(deadline);
  ex.timer.async_wait([&ex](const boost::system::error_code& ec) {
    if (!ec) {
      ex.abort();
    }
  });

  std::optional<Result<HttpResponse>> out;
  asio::co_spawn(ex.io, sendAll(ex, request), [&](std::exception_ptr thrown, Result<HttpResponse> result) {
    ex.timer.cancel();
    if (!thrown) {
      out = std::move(result);
      return;
    }
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      out = fail(errorf("{} {}: {}", request.method, quote(request.url), e.what()));
    } catch (...) {
      out = fail(errorf("{} {}: unexpected failure", request.method, quote(request.url)));
    }
  });
  try {
    ex.io.run();
  } catch (const std::exception& e) {
    return fail(errorf("{} {}: {}", request.method, quote(request.url), e.what()));
  }
  if (!out) {
    return fail(errorf("{} {}: the exchange did not complete", request.method, quote(request.url)));
  }
  return std::move(*out);
}

}  // namespace orvane::net
