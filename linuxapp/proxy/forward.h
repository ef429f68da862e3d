// Forwarding a request to the site: the request director, the standard reverse-proxy steps
// (hop-by-hop headers, X-Forwarded-For, protocol upgrades, streaming, trailers), the response
// hook and the error handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <string>

#include "proxy/exchange.h"
#include "session/login_capture.h"

namespace orvane {

// The site a request goes to: its base address, and the origin the transport connects to (an
// error when the address names no host or another scheme than http and https).
struct SiteTarget {
  boost::urls::url url;
  Result<net::Origin> origin;
};

// The site for `address` (trimmed), parsed. Each thread keeps the last one it parsed: parsing costs as
// much as a good part of a small request's other work, and the address changes only when the
// member switches communities.
Result<std::shared_ptr<const SiteTarget>> siteTargetFor(std::string_view address);

// What one forwarded request carries from the handler to its answer.
struct ForwardingContext {
  std::shared_ptr<const SiteTarget> site;  // where this request goes
  // The community this request was sent to, bound when it started: its session is attached,
  // and everything its answer causes (the session saved, the credentials stored) is filed
  // under it, whatever the member has chosen by then.
  std::string tenantSlug;
  // A sign-in post: its credentials, kept until its answer shows whether they were accepted,
  // and its body read into memory, which goes on to the site in its place.
  LoginCapture signIn{};
};

// Points the outgoing request at the target: the joined path and query, the target's "Host",
// the desktop marker, no "Accept-Encoding", then the session of the community `tenantSlug` in
// place of any the window sent.
void directRequest(appController& controller, http::request_header<>& outgoing,
                   const boost::urls::url_view_base& target, const boost::urls::url_view_base& requestURL,
                   std::string_view tenantSlug);

// Forwards the request and hands the site's answer (or the error answer) to `send`.
asio::awaitable<void> forwardToSite(ProxyContext& context, IncomingRequest& request, ForwardingContext& forwarding,
                                    const Send& send);

// The error handler: one log line and the 502 answer.
asio::awaitable<void> answerProxyError(ProxyContext& context, const Send& send, const Error& error);

}  // namespace orvane
