// The forwarding transport: HTTP/1.1 exchanges with sites, over reused keep-alive
// connections, through an outbound proxy when the environment names one, with TLS verified
// against the system's CAs. It asks for gzip by itself when the request names no encoding and
// hands such answers on decoded. Bodies stream both ways; nothing bounds an exchange's time
// except connecting (30 s) and the TLS handshake (10 s).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "net/any_stream.h"
#include "net/body.h"
#include "net/outbound_proxy.h"

namespace orvane::net {

inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};

// Where a request goes: "http" or "https", the host (without IPv6 brackets), the port, and
// the authority as the address wrote it (for the absolute form sent to a proxy).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  std::string authority;

  bool operator==(const Origin&) const = default;
};

// The origin of an absolute http or https address, or the error why it has none.
Result<Origin> originOf(const boost::urls::url_view_base& url);

struct TransportOptions {
  OutboundProxyConfig proxy;                // usually outboundProxyFromEnvironment()
  std::shared_ptr<asio::ssl::context> tls;  // null: makeClientTlsContext()
  std::size_t maxIdlePerOrigin = 64;
  std::size_t maxIdle = 256;
  std::chrono::seconds idleTimeout{90};
};

// A request on its way to a site. The header carries the method, the target in origin form
// ("/path?query"), "Host" and the end-to-end fields; the transport adds the framing fields.
struct OutgoingRequest {
  Origin origin;
  http::request_header<> header;
  BodyReader* body = nullptr;                  // null when the request has no body
  std::optional<std::uint64_t> contentLength;  // a body without a known length goes chunked
};

struct Connection;

// After a 101 answer: the site's connection and what it sent beyond the answer's header.
struct UpgradedConnection {
  std::shared_ptr<Connection> connection;
  AnyStream& stream();
  beast::flat_buffer& buffered();
};

struct IncomingResponse {
  http::response_header<> header;              // as received, minus "Content-Encoding" and
                                               // "Content-Length" when the body was decoded
  std::unique_ptr<BodyReader> body;            // never null; ends at once when the answer has none
  std::optional<UpgradedConnection> upgraded;  // set for a 101
};

// Lets the other side of an exchange abort it (the window going away): cancel() closes the
// site's connection, so that every wait on it ends. Used on the exchange's own thread.
class ExchangeCancel {
 public:
  void cancel();
  [[nodiscard]] bool canceled() const { return canceled_; }

 private:
  friend class Transport;
  friend class UpstreamBodyReader;
  friend class ExchangeBinding;
  std::weak_ptr<Connection> connection_;  // the site's connection while this exchange owns it
  bool canceled_ = false;
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and returns the answer's header with its body still to be read. Answers
  // of 1xx other than 101 are skipped. Runs on the caller's thread; the request's body reader
  // is finished with when this returns. A reused connection that turns out closed is replaced
  // once for requests that are safe to send again.
  // A library exception (a header field the parser cannot hold, memory) ends here as an error
  // that isUnreadableExchange recognises: nothing of this layer throws into its callers.
  asio::awaitable<Result<IncomingResponse>> roundTrip(OutgoingRequest& request, ExchangeCancel* cancel = nullptr);

  // Closes every idle connection (shutdown).
  void closeIdleConnections();
  // Closes the idle connections and keeps pooling new ones (after the network changed, those
  // kept from before may be dead without knowing it).
  void dropIdleConnections();
  // Idle connections held now (tests).
  [[nodiscard]] std::size_t idleConnectionCount() const;

  struct Pool;

 private:
  // The TLS context, made on the first https connection: reading the system's CA store takes a
  // while, and developer mode never needs it.
  asio::ssl::context& tlsContext();

  TransportOptions options_;
  std::once_flag tlsOnce_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::unique_ptr<Pool> pool_;
};

// True for the error of an exchange that failed inside the libraries rather than on the way to
// the site: the site was reached, so it is no sign of being offline.
bool isUnreadableExchange(const Error& error);

}  // namespace orvane::net
