#include "proxy/forward.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>

#include "community/names.h"
#include "core/text.h"
#include "net/desktop_marker.h"
#include "net/field_lines.h"
#include "proxy/access_guard.h"
#include "proxy/handler.h"
#include "proxy/offline_page.h"
#include "proxy/rules.h"
#include "proxy/shell_markup.h"
#include "session/credentials.h"
#include "session/session_cookie.h"
#include "session/sign_out.h"

namespace orvane {

namespace {

// The most of a page the markup step holds (decoded): a larger page streams on unchanged.
constexpr std::size_t kMaxMarkupPageBytes = 16 * 1024 * 1024;
constexpr std::size_t kMarkupReadPiece = net::kIoPieceBytes;  // what readWholeBody reads at a time

// Every value of a header, joined as one list.
std::string joinedValues(const http::fields& fields, http::field name) {
  std::string joined;
  for (const auto& line : net::fieldLines(fields, name)) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += line.value();
  }
  return joined;
}

bool answerHasBody(http::verb method, unsigned status) {
  return method != http::verb::head && status / 100 != 1 && status != 204 && status != 304;
}

// What is left of a page whose reading failed: the bytes read, then the same failure, so the
// window gets a cut-off page rather than a complete-looking one.
class CutOffBody final : public net::BodyReader {
 public:
  CutOffBody(std::string bytes, Error error) : bytes_(std::move(bytes)), error_(std::move(error)) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override {
    if (offset_ == bytes_.size()) {
      co_return fail(error_);
    }
    const std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    std::memcpy(buffer.data(), bytes_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  [[nodiscard]] bool ready() const override { return true; }

 private:
  std::string bytes_;
  Error error_;
  std::size_t offset_ = 0;
};

// Reads a page for the markup step, at most kMaxMarkupPageBytes of it. Room for the whole
// page is set aside at once (only what is written to takes memory), so the page is never
// copied while it grows.
asio::awaitable<Status> readPageForMarkup(net::BodyReader& body, const http::response_header<>& header,
                                          std::string& page) {
  std::size_t room = kMaxMarkupPageBytes;
  if (const auto* length = net::firstFieldLine(header, http::field::content_length); length != nullptr) {
    std::size_t declared = 0;
    const auto value = length->value();
    if (std::from_chars(value.data(), value.data() + value.size(), declared).ec == std::errc{}) {
      room = std::min(room, declared);
    }
  }
  page.reserve(room + kMarkupReadPiece);
  co_return co_await net::readWholeBody(body, page, kMaxMarkupPageBytes);
}

// The steps of the response hook that wait: saving the session the answer sets (with the
// sign-in it answers), and reading an HTML page whole (already decoded by the transport) for
// the shell markup.
asio::awaitable<void> finishResponseHook(ProxyContext& context, const ForwardingContext& forwarding,
                                         ProxyAnswer& answer, bool setsCookie, bool markup) {
  if (setsCookie) {
    // The session this answer sets, read before the save updates what the controller holds.
    const std::string session = responseSessionCookie(answer.header);
    co_await captureSessionFromResponse(context.controller, context.blocking, answer.header, forwarding.tenantSlug);
    co_await saveCapturedLogin(context.controller, context.blocking, forwarding.signIn.submission, session,
                               forwarding.tenantSlug);
    co_await noticeSignOut(context.controller, context.blocking, answer.header,
                           tenantSessionKey(forwarding.tenantSlug, context.controller.baseDomain));
    // The proxy keeps the session: the window's cookie jar, which the community's pages can
    // read and other programs' caches can copy, never holds it.
    stripSessionSetCookies(answer.header);
  }
  if (!markup) {
    co_return;
  }
  std::string page;
  auto read = co_await readPageForMarkup(*answer.body, answer.header, page);
  if (!read && read.error().is(std::errc::message_size)) {
    context.controller.logf("desktop proxy passed on a page over {} MiB without the shell markup",
                            kMaxMarkupPageBytes >> 20);
    answer.ownedBody = std::make_shared<net::PrefixedBody>(std::move(page), *answer.body);
    answer.body = answer.ownedBody.get();
    co_return;
  }
  if (!read) {
    context.controller.logf("desktop proxy shell markup injection failed: {}", read.error());
    answer.ownedBody = std::make_shared<CutOffBody>(std::move(page), read.error());
    answer.body = answer.ownedBody.get();
    co_return;
  }
  answer.text = injectDesktopShellMarkup(std::move(page));
  answer.body = nullptr;
  answer.header.set(http::field::content_length, std::to_string(answer.text.size()));
}

// The response hook: runs on every answer from the site before any of it reaches the window
// (101 included). Nothing in it turns an answer into an error page. The header rules apply at
// once; the steps that wait come back as a coroutine, for the answers that need them (most
// need none, and cost no coroutine).
std::optional<asio::awaitable<void>> applyResponseHook(ProxyContext& context, const ForwardingContext& forwarding,
                                                       ProxyAnswer& answer, bool hasBody) {
  rewriteProxyRedirect(answer.header, context.proxyHost);
  const bool setsCookie = net::firstFieldLine(answer.header, http::field::set_cookie) != nullptr;
  const bool markup = hasBody && answer.body != nullptr && wantsDesktopShellMarkup(answer.header);
  if (!setsCookie && !markup) {
    return std::nullopt;
  }
  return finishResponseHook(context, forwarding, answer, setsCookie, markup);
}

}  // namespace

Result<std::shared_ptr<const SiteTarget>> siteTargetFor(std::string_view address) {
  struct Parsed {
    std::string address;
    std::shared_ptr<const SiteTarget> site;
  };
  // Speed: the site's address is parsed once per thread while it stays the same (part of
  // 70.7k -> 63.2k instructions per small answer under callgrind, bench/proxy_vs_nginx.sh PROFILE).
  thread_local Parsed last;
  if (last.site != nullptr && last.address == address) {
    return last.site;
  }
  const std::string_view trimmed = trimSpace(address);
  auto parsed = boost::urls::parse_uri_reference(trimmed);
  if (!parsed) {
    return fail(errorf("parse {}: {}", quote(trimmed), parsed.error().message()));
  }
  boost::urls::url url(*parsed);
  auto origin = net::originOf(url);
  last = Parsed{std::string(address), std::make_shared<const SiteTarget>(std::move(url), std::move(origin))};
  return last.site;
}

void directRequest(appController& controller, http::request_header<>& outgoing,
                   const boost::urls::url_view_base& target, const boost::urls::url_view_base& requestURL,
                   std::string_view tenantSlug) {
  const std::string_view sitePath = target.encoded_path();
  const std::string_view ownPath = requestURL.encoded_path();
  if ((sitePath.empty() || sitePath == "/") && !target.has_query() && ownPath.starts_with('/')) {
    // Speed: a site at its root takes the request's own path and query as they are, with nothing
    // joined (-380 instructions per small answer).
    // Speed: the window's target, when it already reads so, is left in place; Beast allocates
    // anew for every target set (-180 instructions per small answer).
    const std::string_view current = outgoing.target();
    if (requestURL.has_query()) {
      if (const std::string uri = requestURI(requestURL); uri != current) {
        outgoing.target(uri);
      }
    } else if (ownPath != current) {
      outgoing.target(ownPath);
    }
  } else {
    // Path and query joined onto the target's.
    std::string path = joinURLPath(sitePath, ownPath);
    if (path.empty()) {
      path = "/";
    }
    const std::string query = joinQueries(target.encoded_query(), requestURL.encoded_query());
    if (!query.empty() || requestURL.has_query()) {
      path += '?';
      path += query;
    }
    outgoing.target(path);
  }
  // The site sees its own name.
  outgoing.set(http::field::host, target.encoded_host_and_port());
  // The desktop marker, whatever the window sent.
  outgoing.set(net::kDesktopMarkerHeader, net::kDesktopMarkerValue);
  // The transport asks for gzip itself and decodes, so pages reach the markup step plain.
  net::eraseFieldLines(outgoing, http::field::accept_encoding);
  // The community's saved session, so a sign-in survives the window's own cookies; a session
  // cookie the window sent of its own never goes on.
  attachCommunitySession(controller, outgoing, tenantSlug);
}

asio::awaitable<void> answerProxyError(ProxyContext& context, const Send& send, const Error& error) {
  reportProxyFailure(context.controller, error);
  auto answer = plainTextAnswer(http::status::bad_gateway, kProxyErrorText);
  co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
}

namespace {

// The rare turns of forwarding have coroutines of their own, so that what they build does not
// take room in the frame of every forwarded request.
// Speed: forwardToSite's frame 2,048 -> under 1,020 bytes, so Asio recycles it instead of malloc.

asio::awaitable<void> refuseProtocolSwitch(ProxyContext& context, const Send& send, std::string_view requested) {
  co_await answerProxyError(context, send, errorf("client tried to switch to invalid protocol {}", quote(requested)));
}

// A sign-in post is read for its credentials and goes on from memory, unchanged.
asio::awaitable<void> captureSignIn(ProxyContext& context, const IncomingRequest& request,
                                    net::OutgoingRequest& outgoing, ForwardingContext& forwarding) {
  // Kept by the forwarding context, which outlives the forwarding: `outgoing` may point at the body.
  if (auto captured = co_await captureLoginSubmission(request.url, outgoing, forwarding.signIn); !captured) {
    context.controller.logf("desktop login capture failed: {}", captured.error());
  }
}

// The request as it goes to the site, its header taken from the window's.
net::OutgoingRequest outgoingRequest(appController& controller, IncomingRequest& request, const SiteTarget& site,
                                     std::string_view upgrade, std::string_view tenantSlug) {
  net::OutgoingRequest outgoing;
  outgoing.origin = *site.origin;
  const bool acceptsTrailers = headerValuesContainToken(request.header, http::field::te, "trailers");
  const std::string requestTrailers = joinedValues(request.header, http::field::trailer);
  outgoing.header = std::move(request.header);
  // Hop-by-hop headers go first, so that nothing the window names in "Connection" can remove
  // what the director sets.
  removeHopByHopHeaders(outgoing.header);
  if (acceptsTrailers) {
    outgoing.header.set(http::field::te, "trailers");
  }
  if (!upgrade.empty()) {
    outgoing.header.set(http::field::connection, "Upgrade");
    outgoing.header.set(http::field::upgrade, upgrade);
  }
  directRequest(controller, outgoing.header, site.url, request.url, tenantSlug);
  appendForwardedFor(outgoing.header, request.remoteAddress);
  if (request.body.present()) {
    outgoing.body = &request.body;
    outgoing.contentLength = request.body.length();
    if (!outgoing.contentLength && !requestTrailers.empty()) {
      outgoing.header.set(http::field::trailer, requestTrailers);
    }
  }
  return outgoing;
}

// No answer came from the site.
asio::awaitable<void> answerFailedRoundTrip(ProxyContext& context, const IncomingRequest& request,
                                            const ForwardingContext& forwarding, const Send& send, const Error& error,
                                            bool pageNavigation) {
  if (request.body.malformed()) {
    // The window's body broke the framing rules; the site got no complete request.
    auto answer = plainTextAnswer(http::status::bad_request, "400 Bad Request");
    co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
  } else if (net::isUnreadableExchange(error)) {
    // The site was reached: a library failed on what went between, which is no sign of being offline.
    co_await answerProxyError(context, send, error);
  } else {
    co_await answerUnreachableSite(context, send, error, forwarding.tenantSlug, pageNavigation);
  }
}

// A 101: the switch is checked against what the window asked for, then both sides are joined.
asio::awaitable<void> relayProtocolSwitch(ProxyContext& context, const ForwardingContext& forwarding,
                                          net::IncomingResponse& response, std::string_view requested,
                                          const Send& send) {
  if (!response.upgraded) {
    co_await answerProxyError(context, send, makeError("backend switched protocols without a connection to join"));
    co_return;
  }
  const std::string accepted = upgradeType(response.header);
  if (!isPrintableAscii(accepted)) {
    co_await answerProxyError(context, send, errorf("backend tried to switch to invalid protocol {}", quote(accepted)));
    co_return;
  }
  if (!equalsIgnoreAsciiCase(accepted, requested)) {
    co_await answerProxyError(
        context, send,
        errorf("backend tried to switch protocol {} when {} was requested", quote(accepted), quote(requested)));
    co_return;
  }
  ProxyAnswer answer;
  answer.header = std::move(response.header);
  answer.upgrade = &*response.upgraded;
  if (auto rest = applyResponseHook(context, forwarding, answer, false)) {
    co_await std::move(*rest);
  }
  co_await send(answer);
}

}  // namespace

asio::awaitable<void> forwardToSite(ProxyContext& context, IncomingRequest& request, ForwardingContext& forwarding,
                                    const Send& send) {
  const http::verb method = request.header.method();
  const std::string upgrade = upgradeType(request.header);
  if (!isPrintableAscii(upgrade)) {
    co_await refuseProtocolSwitch(context, send, upgrade);
    co_return;
  }
  const SiteTarget& site = *forwarding.site;
  if (!site.origin) {
    co_await answerProxyError(context, send, site.origin.error());
    co_return;
  }

  const bool pageNavigation = isPageNavigation(request.header);
  const bool foreignOrigin = carriesForeignOrigin(request.header, context.proxyHost);
  net::OutgoingRequest outgoing = outgoingRequest(context.controller, request, site, upgrade, forwarding.tenantSlug);
  if (outgoing.body != nullptr) {
    co_await captureSignIn(context, request, outgoing, forwarding);
  }

  auto response = co_await context.transport.roundTrip(outgoing, &request.cancel);
  if (!response) {
    co_await answerFailedRoundTrip(context, request, forwarding, send, response.error(), pageNavigation);
    co_return;
  }
  const unsigned status = response->header.result_int();
  if (status == 101) {
    co_await relayProtocolSwitch(context, forwarding, *response, upgrade, send);
    co_return;
  }

  const std::string announcedTrailers = joinedValues(response->header, http::field::trailer);
  removeHopByHopHeaders(response->header);
  ProxyAnswer answer;
  answer.header = std::move(response->header);
  answer.body = response->body.get();
  if (auto rest = applyResponseHook(context, forwarding, answer, answerHasBody(method, status))) {
    co_await std::move(*rest);
  }
  if (foreignOrigin) {
    dropCorsGrants(answer.header);
  }
  if (answer.body != nullptr && !announcedTrailers.empty()) {
    answer.header.set(http::field::trailer, announcedTrailers);
  }
  co_await send(answer);
}

}  // namespace orvane
