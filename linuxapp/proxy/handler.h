// The per-request handling: the local page first, then the gate that sends the window to the
// selection page until a community is chosen, then the choice of the site, then forwarding.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy/exchange.h"

namespace orvane {

inline constexpr std::string_view kProxyErrorText = "Orvane desktop proxy error.";
// The most of a request body that the local page reads.
inline constexpr std::size_t kLocalRouteBodyLimit = 1024 * 1024;

// The one report of a failure while the proxy serves the window: a step that gives up on an
// exchange, a connection or an I/O thread logs "desktop proxy error: <what failed>" here and
// nowhere else, so the line stays the same whichever step wrote it.
void reportProxyFailure(const appController& controller, std::string_view what);
void reportProxyFailure(const appController& controller, const Error& error);

// Handles one request and hands its answer to `send` (at most once). Whatever the handling
// throws ends here: it is reported and, unless an answer is already on its way, answered 502.
asio::awaitable<void> serveDesktopRequest(ProxyContext& context, IncomingRequest& request, const Send& send);

// Sends a whole answer built from a header and a body.
asio::awaitable<Status> sendPlain(const Send& send, http::response_header<> header, std::string body);

}  // namespace orvane
