// What the socket code and the request handling share: a request from the window (header and
// streaming body) and the answer handed to `send`. The handling never touches a socket; the
// connection reads the request, calls the handling, and writes what it is given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "community/controller.h"
#include "community/names.h"
#include "core/error.h"
#include "net/blocking_pool.h"
#include "net/body.h"
#include "net/transport.h"
#include "proxy/refusal_log.h"

namespace orvane {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// What every request's handling needs, fixed when the proxy starts.
struct ProxyContext {
  appController& controller;
  std::string upstreamURL;  // where developer mode forwards
  bool developerMode = false;
  HostedSiteBase hostedSite;  // with the chosen community, the site outside developer mode
  std::string proxyHost;      // this listener's "127.0.0.1:<port>"
  // The community whose own origin this listener is (its slug, "" for the main community), or
  // nullopt on the proxy address, whose requests follow the community current when they start.
  std::optional<std::string> community;
  std::string proxyAddressHost;  // the proxy address's host, where the selection page lives
  net::Transport& transport;
  net::BlockingPool& blocking;  // disk work (saving a session) runs here, off the I/O threads
  std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>();
};

// The body of a request from the window.
class WindowRequestBody : public net::BodyReader {
 public:
  // True when the request has a body (a length above 0, or chunked).
  [[nodiscard]] virtual bool present() const = 0;
  // The declared length; nullopt for a chunked body.
  [[nodiscard]] virtual std::optional<std::uint64_t> length() const = 0;
  // True once reading failed because the body broke the HTTP framing rules (not because the
  // window went away).
  [[nodiscard]] virtual bool malformed() const = 0;
};

struct IncomingRequest {
  http::request_header<> header;  // as received
  boost::urls::url url;           // the request target, parsed
  WindowRequestBody& body;
  std::string remoteAddress;    // the window's address, without the port
  net::ExchangeCancel& cancel;  // aborts the site's side when the window goes away
};

// An answer for the window. The sender sets the framing fields ("Content-Length",
// "Transfer-Encoding", "Connection") from what it is given.
struct ProxyAnswer {
  http::response_header<> header;
  std::string text;                            // the whole body, when `body` is null
  net::BodyReader* body = nullptr;             // a body to stream; its length is the header's
                                               // "Content-Length" when that is set, else unknown
  net::UpgradedConnection* upgrade = nullptr;  // after a 101: the site's side to join
  std::shared_ptr<net::BodyReader> ownedBody;  // keeps a body made while handling alive
};

// Writes an answer to the window; an error means the window can no longer be answered.
using Send = std::function<asio::awaitable<Status>(ProxyAnswer&)>;

}  // namespace orvane
