#include "proxy/access_guard.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "net/field_lines.h"
#include "proxy/handler.h"
#include "proxy/refusal_log.h"
#include "proxy/rules.h"

namespace orvane {

namespace {

constexpr AccessRefusal kForeignHost{http::status::misdirected_request, "421 Misdirected Request", "foreign host"};
constexpr AccessRefusal kCrossSite{http::status::forbidden, "403 Forbidden", "cross-site request"};
constexpr AccessRefusal kForeignOrigin{http::status::forbidden, "403 Forbidden", "foreign origin"};
constexpr AccessRefusal kForeignUpgrade{http::status::forbidden, "403 Forbidden", "cross-origin upgrade"};

bool isSafeMethod(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::options;
}

// True when `origin` is "http://" followed by the proxy's own host and port.
bool isProxyOrigin(std::string_view origin, std::string_view proxyHost) {
  constexpr std::string_view kScheme = "http://";
  return origin.size() == kScheme.size() + proxyHost.size() && startsWithIgnoreAsciiCase(origin, kScheme) &&
         equalsIgnoreAsciiCase(origin.substr(kScheme.size()), proxyHost);
}

// True when some "Sec-Fetch-Site" line says another site, or another origin of the same
// site, sent the request. The window's own requests say "same-origin", or "none" for what the
// member typed or the app loaded itself.
bool markedForeignByBrowser(const http::request_header<>& header) {
  for (const auto& line : net::fieldLines(header, http::field::sec_fetch_site)) {
    const auto value = trimAsciiSpace(line.value());
    if (!equalsIgnoreAsciiCase(value, "same-origin") && !equalsIgnoreAsciiCase(value, "none")) {
      return true;
    }
  }
  return false;
}

// True when every line names `expected` (and there is at least one).
bool allValuesAre(const http::request_header<>& header, http::field name, std::string_view expected) {
  auto lines = net::fieldLines(header, name);  // a filter is read through a non-const view
  return !lines.empty() && std::ranges::all_of(lines, [expected](const auto& line) {
    return equalsIgnoreAsciiCase(trimAsciiSpace(line.value()), expected);
  });
}

// A GET that loads a page into a whole window: nothing of the answer reaches the page that
// started it.
bool isTopLevelNavigation(const http::request_header<>& header) {
  return header.method() == http::verb::get && allValuesAre(header, http::field::sec_fetch_mode, "navigate") &&
         (net::firstFieldLine(header, http::field::sec_fetch_dest) == nullptr ||
          allValuesAre(header, http::field::sec_fetch_dest, "document"));
}

}  // namespace

std::optional<AccessRefusal> checkDesktopAccess(const http::request_header<>& header, std::string_view proxyHost) {
  // Exactly one Host naming the proxy; an absent one (an old client) is not the proxy's either.
  if (net::fieldLineCount(header, http::field::host) != 1 ||
      !equalsIgnoreAsciiCase(trimAsciiSpace(net::firstFieldLine(header, http::field::host)->value()), proxyHost)) {
    return kForeignHost;
  }
  if (markedForeignByBrowser(header)) {
    if (!isTopLevelNavigation(header)) {
      return kCrossSite;
    }
  } else if (!isSafeMethod(header.method()) && net::firstFieldLine(header, http::field::sec_fetch_site) == nullptr &&
             carriesForeignOrigin(header, proxyHost)) {
    return kForeignOrigin;
  }
  // A WebSocket opening is a GET, so the method rule above never sees it.
  if (!upgradeType(header).empty() && carriesForeignOrigin(header, proxyHost)) {
    return kForeignUpgrade;
  }
  return std::nullopt;
}

bool isWindowNavigation(const http::request_header<>& header) {
  return isTopLevelNavigation(header) ||
         (header.method() == http::verb::get && net::firstFieldLine(header, http::field::sec_fetch_mode) == nullptr);
}

bool carriesForeignOrigin(const http::request_header<>& header, std::string_view proxyHost) {
  // A request from a sandboxed or opaque context says "null", which is foreign too.
  return std::ranges::any_of(net::fieldLines(header, http::field::origin), [proxyHost](const auto& line) {
    return !isProxyOrigin(trimAsciiSpace(line.value()), proxyHost);
  });
}

void dropCorsGrants(http::fields& fields) {
  for (auto it = fields.begin(); it != fields.end();) {
    if (startsWithIgnoreAsciiCase(it->name_string(), "Access-Control-Allow-")) {
      it = fields.erase(it);
    } else {
      ++it;
    }
  }
}

asio::awaitable<void> refuseRequest(ProxyContext& context, const IncomingRequest& request, AccessRefusal refusal,
                                    const Send& send) {
  // The method and the start of the path only: the query, cookies and body may carry the
  // member's data.
  const std::string_view path = request.url.encoded_path().empty() ? "/" : request.url.encoded_path();
  context.refusals->write(context.controller,
                          fmt::format("desktop proxy refused a request: {} ({} {})", refusal.reason,
                                      loggablePath(request.header.method_string()), loggablePath(path)));
  auto answer = plainTextAnswer(refusal.status, refusal.text);
  co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
}

}  // namespace orvane
