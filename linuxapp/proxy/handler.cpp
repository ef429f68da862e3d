#include "proxy/handler.h"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>

#include "core/text.h"
#include "proxy/access_guard.h"
#include "proxy/forward.h"
#include "proxy/local_route.h"
#include "proxy/rules.h"

namespace orvane {

namespace {

// The local page's handling of one whole request. A failure is carried back to the request's
// own coroutine, which reports it as any other.
struct LocalRouteJob {
  appController& controller;
  const http::request<http::string_body>& request;
  std::optional<http::response<http::string_body>> answer;
  std::exception_ptr failure;
  void operator()() {
    try {
      answer = handleLocalDesktopRoute(controller, request);
    } catch (...) {
      failure = std::current_exception();
    }
  }
};

asio::awaitable<void> answerLocalRoute(ProxyContext& context, IncomingRequest& request, const Send& send) {
  std::string body;
  if (request.body.present()) {
    auto read = co_await net::readWholeBody(request.body, body, kLocalRouteBodyLimit);
    if (!read) {
      if (request.body.malformed() || read.error().is(std::errc::message_size)) {
        const http::request<http::string_body> unread(std::move(request.header), std::string());
        auto answer = answerUnreadableLocalPost(context.controller, unread);
        co_await sendPlain(send, std::move(answer.base()), std::move(answer.body()));
      }
      co_return;  // otherwise the window has gone
    }
  }
  http::request<http::string_body> whole(std::move(request.header), std::move(body));
  whole.prepare_payload();
  // A post may choose or forget a community, which writes and syncs the settings file: that
  // runs on the blocking pool, never on an I/O thread.
  LocalRouteJob job{context.controller, whole, std::nullopt, nullptr};
  if (whole.method() == http::verb::post) {
    co_await context.blocking.run(job);
  } else {
    job();
  }
  if (job.failure) {
    std::rethrow_exception(job.failure);
  }
  auto& answer = job.answer;
  if (answer) {
    co_await sendPlain(send, std::move(answer->base()), std::move(answer->body()));
  }
}

asio::awaitable<void> answerServerError(const Send& send) {
  auto answer = plainTextAnswer(http::status::internal_server_error, kProxyErrorText);
  co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
}

asio::awaitable<void> routeDesktopRequest(ProxyContext& context, IncomingRequest& request,
                                          ForwardingContext& forwarding, const Send& send);

// Answers that end a request before it would be forwarded.
asio::awaitable<void> answerStatus(const Send& send, http::status status) {
  auto answer = plainTextAnswer(
      status, fmt::format("{} {}", static_cast<unsigned>(status), std::string_view(http::obsolete_reason(status))));
  co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
}

// On a community's own origin the app's local paths are not served: the page there belongs to
// the community, and nothing it does may choose a community or read the selection page. The
// "Change community" entry navigates the whole window to the page's path, which goes on to the
// proxy address; anything else there is not found, but for the offline page's session check of
// the community chosen now (it asks for a sign-in before the page comes back).
asio::awaitable<void> answerDesktopPathOnCommunityOrigin(ProxyContext& context, IncomingRequest& request,
                                                         const Send& send) {
  if (request.url.path() == kSessionCheckPath &&
      tenantSessionKey(context.community.value_or(""), context.controller.baseDomain) ==
          tenantSessionKey(context.controller.currentTenantSlug(), context.controller.baseDomain)) {
    co_await answerLocalRoute(context, request, send);
    co_return;
  }
  if (request.url.path() == kLocalDesktopPath && isWindowNavigation(request.header)) {
    auto answer = redirectAnswer(request.header.method(),
                                 fmt::format("http://{}{}", context.proxyAddressHost, requestURI(request.url)),
                                 http::status::see_other);
    co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
    co_return;
  }
  co_await answerStatus(send, http::status::not_found);
}

asio::awaitable<void> redirectToSelectionPage(const IncomingRequest& request, const Send& send) {
  auto answer =
      redirectAnswer(request.header.method(), selectionPageLocation(requestURI(request.url)), http::status::see_other);
  co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
}

}  // namespace

void reportProxyFailure(const appController& controller, std::string_view what) {
  controller.logf("desktop proxy error: {}", what);
}

void reportProxyFailure(const appController& controller, const Error& error) {
  reportProxyFailure(controller, std::string_view(error.message));
}

asio::awaitable<Status> sendPlain(const Send& send, http::response_header<> header, std::string body) {
  ProxyAnswer answer;
  answer.header = std::move(header);
  answer.text = std::move(body);
  co_return co_await send(answer);
}

asio::awaitable<void> serveDesktopRequest(ProxyContext& context, IncomingRequest& request, const Send& send) {
  bool answered = false;
  const Send tracked = [&answered, &send](ProxyAnswer& answer) {
    answered = true;
    return send(answer);
  };
  ForwardingContext forwarding;
  std::string failure;
  try {
    co_await routeDesktopRequest(context, request, forwarding, tracked);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) {
    co_return;
  }
  // An answer that could not be built (a header value too large to write, ...) still gets an
  // answer, unless part of one is already on its way.
  reportProxyFailure(context.controller, failure);
  if (!answered) {
    auto answer = plainTextAnswer(http::status::bad_gateway, kProxyErrorText);
    co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
  }
}

namespace {

// Picks what answers the request. Not a coroutine itself: it hands back the coroutine that
// answers, so that routing costs a forwarded request no frame of its own. What that coroutine
// is given by reference outlives it: the request, the forwarding context and `send` belong to
// the caller.
asio::awaitable<void> routeDesktopRequest(ProxyContext& context, IncomingRequest& request,
                                          ForwardingContext& forwarding, const Send& send) {
  // Only the app's own window may use the proxy, the local page included.
  if (auto refusal = checkDesktopAccess(request.header, context.proxyHost)) {
    return refuseRequest(context, request, *refusal, send);
  }

  // A tunnel request and the server-wide "OPTIONS *" name no page of the site.
  if (const auto status = unsupportedTargetStatus(request.header)) {
    return answerStatus(send, *status);
  }

  if (context.community) {
    // A community's own origin serves that community alone, chosen or not.
    if (isDesktopLocalPath(request.url)) {
      return answerDesktopPathOnCommunityOrigin(context, request, send);
    }
    forwarding.tenantSlug = *context.community;
  } else {
    // The local page answers its own path, in every mode.
    if (isLocalDesktopRoute(request.header.target())) {
      return answerLocalRoute(context, request, send);
    }

    // Until a community is chosen (outside developer mode) everything leads to the page.
    if (!context.developerMode && !context.controller.isTenantConfigured()) {
      return redirectToSelectionPage(request, send);
    }
    // The community is read anew for each request, so a switch applies at once; the request
    // stays bound to it until its answer has been handled.
    forwarding.tenantSlug = context.controller.currentTenantSlug();
  }

  // The site for this request.
  std::string hosted;
  std::string_view address;
  if (context.developerMode) {
    // Speed: trimmed only when it is parsed (-120 instructions per small answer).
    address = context.upstreamURL;
  } else {
    auto url = hostedDesktopAppURLForTenant(forwarding.tenantSlug, context.hostedSite);
    if (!url) {
      context.controller.logf("desktop proxy upstream resolution failed: {}", url.error());
      return answerServerError(send);
    }
    hosted = std::move(*url);
    address = hosted;
  }

  auto site = siteTargetFor(address);
  if (!site) {
    context.controller.logf("desktop proxy upstream parse failed: {}", site.error());
    return answerServerError(send);
  }
  forwarding.site = std::move(*site);
  return forwardToSite(context, request, forwarding, send);
}

}  // namespace

}  // namespace orvane
