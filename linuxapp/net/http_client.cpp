#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <exception>
#include <utility>

#include "core/text.h"
#include "net/body.h"
#include "net/transport.h"

namespace orvane::net {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBodyPieceSize = 16 * 1024;

// An address as errors show it: a password in it never reaches the log.
std::string shownAddress(urls::url address) {
  if (address.has_password()) {
    address.set_password("xxxxx");
  }
  return std::string(address.buffer());
}

std::string shownAddress(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  return parsed ? shownAddress(urls::url(*parsed)) : std::string(text);
}

Result<urls::url> parseAddress(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    return fail(errorf("invalid address: {}", parsed.error().message()));
  }
  return urls::url(*parsed);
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
  for (const auto& line : request.headers) {
    const std::string_view name = line.name_string();
    if (!isToken(name)) {
      return fail(errorf("invalid header field name {}", quote(name)));
    }
    if (!isFieldValue(line.value())) {
      return fail(errorf("invalid header field value for {}", quote(name)));
    }
  }
  return {};
}

// "timed out" (or "<phase>: timed out"), testable as std::errc::timed_out.
Error timeoutError(std::string_view phase = {}) {
  Error e = makeError("timed out");
  e.code = std::make_error_code(std::errc::timed_out);
  return phase.empty() ? e : wrap(std::move(e), std::string(phase));
}

bool isRedirectStatus(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Everything one send owns. The io_context runs on the caller's thread only, so the timer's
// handler and the exchange never run at the same time. The transport is destroyed before the
// io_context its connections live on.
struct Exchange {
  Exchange(const HttpClient& client)
      : client(client), transport(TransportOptions{.proxy = client.proxy, .tls = client.tls}), timer(io) {}

  const HttpClient& client;
  asio::io_context io{1};
  Transport transport;
  asio::steady_timer timer;
  ExchangeCancel cancel;           // closes the site's connection, so every wait on it ends
  asio::cancellation_signal stop;  // ends a wait that has no connection yet (resolve, connect, TLS)
  bool timedOut = false;

  // The deadline passed: cut off whatever is in flight and refuse to start anything new.
  void expire() {
    timedOut = true;
    cancel.cancel();
    stop.emit(asio::cancellation_type::terminal);
  }

  [[nodiscard]] Error failure(Error error, std::string_view phase = {}) const {
    return timedOut ? timeoutError(phase) : std::move(error);
  }
};

// One hop's answer: the response and, when it is a redirect to follow, where it points.
struct HopResult {
  HttpResponse response;
  std::optional<urls::url> next;
};

// The request as the transport takes it: origin-form target, "Host" from the address, the
// caller's headers, the client's user agent unless the caller named one.
Result<OutgoingRequest> outgoingRequest(const HttpClient& client, const HttpRequest& hop, const urls::url& address) {
  auto origin = originOf(address);
  if (!origin) {
    return fail(std::move(origin.error()));
  }
  OutgoingRequest out;
  auto& header = out.header;
  const http::verb verb = http::string_to_verb(hop.method);
  if (verb == http::verb::unknown) {
    header.method_string(hop.method);
  } else {
    header.method(verb);
  }
  std::string target(address.encoded_path());
  if (target.empty()) {
    target = "/";
  }
  if (address.has_query()) {
    target += "?" + std::string(address.encoded_query());
  }
  header.target(target);
  header.version(11);
  std::string host = origin->authority;
  if (address.has_port() && address.port().empty()) {  // "host:" means the default port
    host.pop_back();
  }
  origin->authority = host;
  header.set(http::field::host, host);
  bool namedAgent = false;
  for (const auto& line : hop.headers) {
    if (line.name() == http::field::host) {
      continue;  // the address decides the host
    }
    namedAgent = namedAgent || line.name() == http::field::user_agent;
    header.insert(line.name_string(), line.value());
  }
  if (!namedAgent && !client.userAgent.empty()) {
    header.set(http::field::user_agent, client.userAgent);
  }
  out.origin = std::move(*origin);
  return out;
}

// Reads the answer's body to its end, keeping what the client asks for.
asio::awaitable<void> readResponseBody(Exchange& ex, BodyReader& body, HttpResponse& response) {
  std::array<char, kBodyPieceSize> piece{};
  std::size_t bodyBytes = 0;
  for (;;) {
    auto n = co_await body.read(asio::buffer(piece));
    if (!n) {
      response.bodyError = ex.failure(std::move(n.error()), "read response body");
      co_return;
    }
    if (*n == 0) {
      co_return;
    }
    const std::size_t room = ex.client.keepBodyBytes - std::min(ex.client.keepBodyBytes, response.body.size());
    response.body.append(piece.data(), std::min(*n, room));
    bodyBytes += *n;
    if (bodyBytes > ex.client.maxBodyBytes) {
      response.bodyError = errorf("response body is larger than {} bytes", ex.client.maxBodyBytes);
      co_return;
    }
  }
}

asio::awaitable<Result<HopResult>> sendHop(Exchange& ex, const HttpRequest& hop, const urls::url& address) {
  auto out = outgoingRequest(ex.client, hop, address);
  if (!out) {
    co_return fail(std::move(out.error()));
  }
  StringBodyReader body(hop.body);
  if (!hop.body.empty()) {
    out->body = &body;
    out->contentLength = hop.body.size();
  }
  if (ex.timedOut) {
    co_return fail(timeoutError());
  }
  auto answer = co_await ex.transport.roundTrip(*out, &ex.cancel);
  if (!answer) {
    co_return fail(ex.failure(std::move(answer.error())));
  }

  HopResult result;
  result.response.status = answer->header.result_int();
  result.response.url = std::string(address.buffer());
  result.response.headers = std::move(static_cast<http::fields&>(answer->header));

  if (ex.client.followRedirects && isRedirectStatus(result.response.status)) {
    const std::string location(trimAsciiSpace(result.response.headers[http::field::location]));
    if (!location.empty()) {
      auto ref = urls::parse_uri_reference(location);
      urls::url next;
      if (!ref || !urls::resolve(address, *ref, next)) {
        co_return fail(errorf("failed to parse Location header {}", quote(location)));
      }
      next.remove_fragment();
      result.next = std::move(next);
      co_return result;  // the redirect's own body is of no interest
    }
  }
  co_await readResponseBody(ex, *answer->body, result.response);
  co_return result;
}

asio::awaitable<Result<HttpResponse>> sendAll(Exchange& ex, HttpRequest hop) {
  // A cancelled wait reports its error like any other failure instead of throwing out of the
  // transport halfway through an exchange.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto parsed = parseAddress(hop.url);
  if (!parsed) {
    co_return fail(wrapf(parsed.error(), "{} {}", hop.method, quote(shownAddress(hop.url))));
  }
  urls::url address = std::move(*parsed);
  const std::string firstHost = asciiLower(address.host_address());
  for (int requests = 1;; ++requests) {
    auto result = co_await sendHop(ex, hop, address);
    if (!result) {
      co_return fail(wrapf(result.error(), "{} {}", hop.method, quote(shownAddress(address))));
    }
    auto& hopped = *result;
    if (!hopped.next) {
      co_return std::move(hopped.response);
    }
    urls::url next = std::move(*hopped.next);
    if (requests >= kMaxRedirectRequests) {
      co_return fail(
          errorf("{} {}: stopped after {} redirects", hop.method, quote(shownAddress(next)), kMaxRedirectRequests));
    }
    const unsigned status = result->response.status;
    // 301/302/303 turn into a body-less GET (HEAD stays HEAD); 307/308 repeat the request.
    if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      hop.headers.erase(http::field::content_type);
      hop.headers.erase(http::field::content_length);
    }
    // Credentials go only where they were meant to go.
    if (asciiLower(next.host_address()) != firstHost) {
      hop.headers.erase(http::field::cookie);
      hop.headers.erase(http::field::authorization);
    }
    address = std::move(next);
  }
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  const auto failed = [&request](std::string_view what) {
    return fail(errorf("{} {}: {}", request.method, quote(shownAddress(request.url)), what));
  };
  if (auto shape = checkRequestShape(request); !shape) {
    return fail(wrapf(shape.error(), "{} {}", request.method, quote(shownAddress(request.url))));
  }
  auto deadline = Clock::now() + timeout;
  if (request.deadline && *request.deadline < deadline) {
    deadline = *request.deadline;
  }
  if (deadline <= Clock::now()) {
    return fail(wrapf(timeoutError(), "{} {}", request.method, quote(shownAddress(request.url))));
  }

  Exchange ex(*this);
  ex.timer.expires_at(deadline);
  ex.timer.async_wait([&ex](const boost::system::error_code& ec) {
    if (!ec) {
      ex.expire();
    }
  });

  std::optional<Result<HttpResponse>> out;
  std::string thrownText;
  asio::co_spawn(
      ex.io, sendAll(ex, request),
      asio::bind_cancellation_slot(ex.stop.slot(), [&](const std::exception_ptr& thrown, Result<HttpResponse> result) {
        ex.timer.cancel();
        if (!thrown) {
          out = std::move(result);
          return;
        }
        try {
          std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
          thrownText = e.what();
        } catch (...) {
          thrownText = "unexpected failure";
        }
      }));
  try {
    ex.io.run();
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  if (!thrownText.empty()) {
    return failed(thrownText);
  }
  if (!out) {
    return failed("the exchange did not complete");
  }
  return std::move(*out);
}

}  // namespace orvane::net
