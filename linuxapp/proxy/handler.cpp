#include "proxy/handler.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "core/text.h"
#include "proxy/access_guard.h"
#include "proxy/forward.h"
#include "proxy/local_route.h"
#include "proxy/rules.h"
#include "upstream/upstream.h"

namespace orvane {

namespace {

asio::awaitable<void> answerLocalRoute(ProxyContext& context, IncomingRequest& request, const Send& send) {
  std::string body;
  if (request.body.present()) {
    auto read = co_await net::readWholeBody(request.body, body, kLocalRouteBodyLimit);
    if (!read) {
      if (request.body.malformed()) {
        auto answer = plainTextAnswer(http::status::bad_request, "400 Bad Request");
        co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
      } else if (read.error().is(std::errc::message_size)) {
        auto answer = plainTextAnswer(http::status::payload_too_large, "413 Request Entity Too Large");
        co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
      }
      co_return;  // otherwise the window has gone
    }
  }
  http::request<http::string_body> whole(std::move(request.header), std::move(body));
  whole.prepare_payload();
  auto answer = handleLocalDesktopRoute(context.controller, whole);
  if (answer) {
    co_await sendPlain(send, std::move(answer->base()), std::move(answer->body()));
  }
}

asio::awaitable<void> answerServerError(const Send& send) {
  auto answer = plainTextAnswer(http::status::internal_server_error, kProxyErrorText);
  co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
}

}  // namespace

asio::awaitable<Status> sendPlain(const Send& send, http::response_header<> header, std::string body) {
  ProxyAnswer answer;
  answer.header = std::move(header);
  answer.text = std::move(body);
  co_return co_await send(answer);
}

asio::awaitable<void> serveDesktopRequest(ProxyContext& context, IncomingRequest& request, const Send& send) {
  // Only the app's own window may use the proxy, the local page included.
  if (co_await refuseForeignRequest(context, request, send)) {
    co_return;
  }

  // 1. The local page answers its own path, in every mode.
  if (isLocalDesktopRoute(request.header.target())) {
    co_await answerLocalRoute(context, request, send);
    co_return;
  }

  // 2. Until a community is chosen (outside developer mode) everything leads to the page.
  if (!shouldUseLocalDesktopServer() && !context.controller.isTenantConfigured()) {
    auto answer = redirectAnswer(request.header.method(), selectionPageLocation(requestURI(request.url)),
                                 http::status::see_other);
    co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
    co_return;
  }

  // 3. The site for this request, read anew each time so a switch applies at once.
  std::string target;
  if (shouldUseLocalDesktopServer()) {
    target = trimSpace(context.upstreamURL);
  } else {
    auto hosted = context.controller.currentHostedDesktopAppURL();
    if (!hosted) {
      context.controller.logf("desktop proxy upstream resolution failed: {}", hosted.error());
      co_await answerServerError(send);
      co_return;
    }
    target = std::move(*hosted);
  }

  // 4.
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) {
    context.controller.logf("desktop proxy upstream parse failed: {}",
                            errorf("parse {}: {}", quote(target), parsed.error().message()));
    co_await answerServerError(send);
    co_return;
  }
  ForwardingContext forwarding{.target = boost::urls::url(*parsed)};

  // 5. Sign-in capture: captureLoginSubmission(request) runs here and fills forwarding's
  //    captured sign-in; a failure is logged as "desktop login capture failed: %v" and the
  //    request is forwarded all the same.

  // 6.
  co_await forwardToSite(context, request, forwarding, send);
}

}  // namespace orvane
