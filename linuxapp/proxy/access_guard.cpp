#include "proxy/access_guard.h"

#include <fmt/format.h>

#include "core/text.h"
#include "proxy/handler.h"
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

// True when some "Origin" line names another origin than the proxy's own. A request from a
// sandboxed or opaque context says "null", which is foreign too.
bool hasForeignOrigin(const http::request_header<>& header, std::string_view ownOrigin) {
  auto [first, last] = header.equal_range(http::field::origin);
  for (auto it = first; it != last; ++it) {
    if (!equalsIgnoreAsciiCase(trimAsciiSpace(it->value()), ownOrigin)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<AccessRefusal> checkDesktopAccess(const http::request_header<>& header, std::string_view proxyHost) {
  // Exactly one Host naming the proxy; an absent one (an old client) is not the proxy's either.
  if (header.count(http::field::host) != 1 ||
      !equalsIgnoreAsciiCase(trimAsciiSpace(header[http::field::host]), proxyHost)) {
    return kForeignHost;
  }
  const std::string ownOrigin = fmt::format("http://{}", proxyHost);
  if (!isSafeMethod(header.method())) {
    auto site = header.equal_range("Sec-Fetch-Site");
    if (site.first != site.second) {
      for (auto it = site.first; it != site.second; ++it) {
        const auto value = trimAsciiSpace(it->value());
        if (!equalsIgnoreAsciiCase(value, "same-origin") && !equalsIgnoreAsciiCase(value, "none")) {
          return kCrossSite;
        }
      }
    } else if (hasForeignOrigin(header, ownOrigin)) {
      return kForeignOrigin;
    }
  }
  // A WebSocket opening is a GET, so the method rule above never sees it.
  if (!upgradeType(header).empty() && hasForeignOrigin(header, ownOrigin)) {
    return kForeignUpgrade;
  }
  return std::nullopt;
}

asio::awaitable<bool> refuseForeignRequest(ProxyContext& context, const IncomingRequest& request, const Send& send) {
  const auto refusal = checkDesktopAccess(request.header, context.proxyHost);
  if (!refusal) {
    co_return false;
  }
  // The method and the path only: the query, cookies and body may carry the member's data.
  const std::string_view path = request.url.encoded_path().empty() ? "/" : request.url.encoded_path();
  context.controller.logf("desktop proxy refused a request: {} ({} {})", refusal->reason,
                          std::string_view(request.header.method_string()), path);
  auto answer = plainTextAnswer(refusal->status, refusal->text);
  co_await sendPlain(send, std::move(answer.header), std::move(answer.body));
  co_return true;
}

}  // namespace orvane
