/*
 * Answers a request whose site could not be reached, with an HTML page for a page navigation and
 * the proxy's plain error for anything else. isPageNavigation makes that distinction from the
 * request headers, and answerUnreachableSite receives it as a flag. The offline page is built from
 * a shared head, the escaped community name and a tail whose script polls the page's own address
 * every 5 seconds. Once the site answers, the script posts to the session path, waits there while
 * a sign-in is busy, for about 25 seconds at most, and reloads.
 */
#include "proxy/offline_page.h"

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>

#include "community/names.h"
#include "core/text.h"
#include "net/field_lines.h"
#include "proxy/forward.h"
#include "proxy/handler.h"
#include "proxy/selection_page.h"

namespace orvane {

namespace {

// The quality of one "Accept" entry's parameters ("q=0.8"); 1 when absent or unreadable.
double acceptQuality(std::string_view params) {
  double quality = 1.0;
  for (const auto& param : boost::beast::http::param_list(params)) {
    if (equalsIgnoreAsciiCase(param.first, "q")) {
      const std::string_view value = param.second;
      double q = 0;
      // from_chars ignores the locale, so "0.8" reads the same everywhere. It stops at the first
      // character that does not fit, and an unreadable value leaves the quality as it was.
      if (std::from_chars(value.data(), value.data() + value.size(), q).ec == std::errc()) {
        quality = q;
      }
    }
  }
  return quality;
}

bool acceptPrefersHTML(std::string_view accept) {
  double html = 0;
  double best = 0;
  for (std::string_view rest = accept; !rest.empty();) {
    const auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semicolon = entry.find(';');
    const std::string_view media = trimAsciiSpace(entry.substr(0, semicolon));
    // The parameters keep their leading ';' because Beast's param_list expects one before each
    // parameter.
    const double q = acceptQuality(semicolon == std::string_view::npos ? std::string_view() : entry.substr(semicolon));
    if (equalsIgnoreAsciiCase(media, "text/html")) {
      // When text/html is listed more than once, its highest quality counts.
      html = std::max(html, q);
    } else if (media != "*/*") {
      best = std::max(best, q);
    }
  }
  return html > 0 && html >= best;
}

// The shared start of the app's notice pages, up to the end of the style sheet.
constexpr std::string_view kNoticeHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orvane Community</title>
<style>
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  font-family: system-ui, sans-serif; background: #f6f7f9; color: #1f2328; }
main { max-width: 32rem; padding: 2rem; text-align: center; }
h1 { font-size: 1.4rem; margin: 0 0 .75rem; }
p { line-height: 1.5; margin: 0 0 1.25rem; color: #484f58; }
button { font: inherit; padding: .55rem 1.4rem; border-radius: 6px; border: 1px solid #0b5cad;
  background: #0b5cad; color: #fff; cursor: pointer; }
@media (prefers-color-scheme: dark) { body { background: #16181c; color: #e6e8eb; } p { color: #a9b1ba; } }
)";

// The page reloads itself (as a GET of the same address) once a request for it gets anything
// but the proxy's own error answer, after the app has renewed a session the site forgot.
constexpr std::string_view kPageTail = R"(</p>
<button type="button" id="retry">Retry</button>
</main>
<script>
(function () {
  var proxyError = "Orvane desktop proxy error.\n";
  function reload() { location.replace(location.href); }
  document.getElementById("retry").addEventListener("click", reload);
  // The site may have forgotten the session while it was away: the app signs in again with the
  // stored credentials, and the page comes back once that is done (or has taken too long).
  var session = "/__desktop/tenant/session";
  function whenSignedIn(method, deadline) {
    fetch(session, { method: method, cache: "no-store", credentials: "same-origin" })
      .then(function (r) { return r.json(); })
      .then(function (state) {
        if (state && state.busy && Date.now() < deadline) { setTimeout(function () { whenSignedIn("GET", deadline); }, 200); }
        else { reload(); }
      }, reload);
  }
  function check() {
    fetch(location.href, { cache: "no-store", credentials: "same-origin" })
      .then(function (r) { return r.status !== 502 ? true : r.text().then(function (t) { return t !== proxyError; }); })
      .then(function (back) { if (back) { whenSignedIn("POST", Date.now() + 25000); } else { setTimeout(check, 5000); } },
            function () { setTimeout(check, 5000); });
  }
  setTimeout(check, 5000);
})();
</script>
</body>
</html>
)";

}  // namespace

bool isPageNavigation(const http::request_header<>& header) {
  // When Sec-Fetch-Mode is present it decides alone, and Accept is only a fallback. The offline
  // page's own polling fetch must not count as a navigation: its script compares the text of a 502
  // with the proxy's error, and an HTML page there would look like the site being back.
  if (const auto* mode = net::firstFieldLine(header, http::field::sec_fetch_mode); mode != nullptr) {
    return equalsIgnoreAsciiCase(trimSpace(mode->value()), "navigate");
  }
  const auto* accept = net::firstFieldLine(header, http::field::accept);
  return accept != nullptr && acceptPrefersHTML(accept->value());
}

// extraStyle lands unescaped inside the open style element, so it must be CSS. The result leaves
// main and body open for the caller to fill and close.
std::string noticePageStart(std::string_view extraStyle) {
  std::string page(kNoticeHead);
  page += extraStyle;
  page += "</style>\n</head>\n<body>\n<main>\n";
  return page;
}

std::string offlinePage(std::string_view communityName) {
  std::string page = noticePageStart("");
  page += "<h1>You are offline</h1>\n<p>";
  page += "Orvane Community could not reach ";
  // The name goes into markup, so it is escaped first.
  page += htmlEscape(communityName);
  page +=
      ". Check your internet connection. This page comes back by itself as soon as the community can be "
      "reached again.";
  // The tail begins by closing the paragraph opened above, so nothing but that paragraph's content
  // may come before it.
  page += kPageTail;
  return page;
}

// The parameters are references and views, and the coroutine still reads some of them after it may
// have been suspended, so what they refer to must live until it has finished.
asio::awaitable<void> answerUnreachableSite(ProxyContext& context, const Send& send, const Error& error,
                                            std::string_view tenantSlug, bool pageNavigation) {
  if (!pageNavigation) {
    co_await answerProxyError(context, send, error);
    co_return;
  }
  reportProxyFailure(context.controller, error);
  http::response_header<> header;
  // The script in the page treats any status but 502 as the site being back, so an unreachable
  // site has to keep this status.
  header.result(http::status::bad_gateway);
  header.set(http::field::content_type, "text/html; charset=utf-8");
  // The page reloads the same address, and a stored copy would bring the offline page back after
  // the site has returned.
  header.set(http::field::cache_control, "no-store");
  header.set("X-Content-Type-Options", "nosniff");
  co_await sendPlain(send, std::move(header),
                     offlinePage(communityDisplayLabel(tenantSlug, context.controller.baseDomain)));
}

}  // namespace orvane
