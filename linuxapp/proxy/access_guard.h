// Who may use the proxy. The proxy carries the member's session, so only the app's own window
// may reach it: any web page in the member's ordinary browser can send requests to a loopback
// port, and through DNS rebinding (a foreign name resolving to 127.0.0.1) can even read the
// answers. Checked before anything else on every request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/exchange.h"

namespace orvane {

// Why a request is refused: the answer's status and text, and the reason for the log.
struct AccessRefusal {
  http::status status;
  std::string_view text;
  std::string_view reason;
};

// Checks a request against the proxy's own host ("127.0.0.1:<port>"):
// - a "Host" other than the proxy's (compared without regard to case) is misdirected (421),
//   which defeats DNS rebinding;
// - a request that "Sec-Fetch-Site" marks as sent by another site or another origin
//   ("cross-site", "same-site") is refused (403), whatever its method, unless it is a top-level
//   navigation GET ("Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"), which reads
//   nothing back; the window never makes such requests to its own proxy;
// - without "Sec-Fetch-Site", an unsafe method (not GET, HEAD or OPTIONS) is refused (403) when
//   "Origin" names another origin; requests with neither header (the heartbeat, tools) pass;
// - a protocol upgrade with an "Origin" other than the proxy's is refused (403).
std::optional<AccessRefusal> checkDesktopAccess(const http::request_header<>& header, std::string_view proxyHost);

// True for a GET that loads a page into the whole window ("Sec-Fetch-Mode: navigate" with the
// destination "document"), and for a GET from an engine that sends no "Sec-Fetch-Mode" at all:
// nothing of the answer reaches the page that started it.
bool isWindowNavigation(const http::request_header<>& header);

// True when some "Origin" line names another origin than the proxy's ("null" included).
bool carriesForeignOrigin(const http::request_header<>& header, std::string_view proxyHost);

// Removes every "Access-Control-Allow-*" header: a site's grant to another origin must not let
// that origin read the member's pages through the proxy.
void dropCorsGrants(http::fields& fields);

// Answers a request that checkDesktopAccess refused, and logs it (at a bounded rate, the path
// cut short).
asio::awaitable<void> refuseRequest(ProxyContext& context, const IncomingRequest& request, AccessRefusal refusal,
                                    const Send& send);

}  // namespace orvane
