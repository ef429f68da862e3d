#include "net/transport.h"

#include <boost/asio/this_coro.hpp>
#include <string>

#include "core/text.h"
#include "net/connection_pool.h"
#include "net/dial.h"
#include "net/field_lines.h"
#include "net/site_exchange.h"

namespace orvane::net {

namespace {

bool isIdempotent(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::options ||
         method == http::verb::trace;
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

Error windowClosed() { return makeError("the window closed the connection"); }

// Marks an error that began as a library exception.
const std::error_code kLibraryFailure = std::make_error_code(std::errc::bad_message);

}  // namespace

void ExchangeCancel::cancel() {
  canceled_ = true;
  if (auto connection = connection_.lock()) {
    connection->stream.close();
  }
}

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

bool isUnreadableExchange(const Error& error) { return error.code == kLibraryFailure; }

asio::awaitable<Result<IncomingResponse>> Transport::roundTrip(OutgoingRequest& request, ExchangeCancel* cancel) {
  // The catch sits in this coroutine's own frame, not a nested one: a request costs no frame more.
  try {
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
        auto opened = co_await openConnection(origin, prepared->proxy, *prepared->poolKey,
                                              origin.scheme == "https" ? &tlsContext() : nullptr);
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
  } catch (const std::exception& e) {
    co_return fail(Error{e.what(), nullptr, kLibraryFailure});
  }
}

}  // namespace orvane::net
