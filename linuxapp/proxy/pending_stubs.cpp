// PENDING STAND-INS, to be removed as the real pieces land: the controller operations the proxy
// calls (community), developer mode (upstream), the local page and the page markup (pages).
// They exist only so that the proxy builds and its tests run before those branches merge.
#include <cstdlib>
#include <mutex>

#include "community/controller.h"
#include "core/text.h"
#include "proxy/local_route.h"
#include "proxy/shell_markup.h"
#include "upstream/upstream.h"

namespace orvane {

namespace {
std::mutex pendingMu;
bool pendingConfigured = false;
std::string pendingSlug;
}  // namespace

Status appController::loadSettings() { return {}; }

bool appController::isTenantConfigured() const {
  std::lock_guard lock(pendingMu);
  return pendingConfigured;
}

std::string appController::currentTenantSlug() const {
  std::lock_guard lock(pendingMu);
  return pendingSlug;
}

TenantSelection appController::updateTenantSelection(std::string_view raw) {
  std::lock_guard lock(pendingMu);
  const bool changed = !pendingConfigured || pendingSlug != raw;
  pendingConfigured = true;
  pendingSlug = std::string(trimSpace(raw));
  return TenantSelection{pendingSlug, changed, {}};
}

Result<std::string> appController::currentHostedDesktopAppURL() const {
  const char* base = std::getenv("ORVANE_PUBLIC_BASE_URL");
  std::string url(trimSpace(base != nullptr ? base : ""));
  while (url.ends_with('/')) {
    url.pop_back();
  }
  const auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme + 3 >= url.size() || url[scheme + 3] == '/') {
    return fail(errorf("desktop upstream URL {} is missing a scheme or host", quote(url)));
  }
  return url;
}

namespace {
std::string pendingSession;
}  // namespace

void appController::setSavedSession(std::string_view sessionID) {
  std::lock_guard lock(pendingMu);
  pendingSession = std::string(trimSpace(sessionID));
}

std::string appController::savedSession() const {
  std::lock_guard lock(pendingMu);
  return pendingSession;
}

bool shouldUseLocalDesktopServer() {
  const char* value = std::getenv("QUORLEN_DESKTOP_LOCAL_SERVER");
  const std::string mode = asciiLower(trimSpace(value != nullptr ? value : ""));
  return mode == "1" || mode == "true" || mode == "yes" || mode == "on" || mode == "local";
}

bool isLocalDesktopRoute(std::string_view target) {
  return target.substr(0, target.find('?')) == kLocalDesktopPath;
}

std::optional<http::response<http::string_body>> handleLocalDesktopRoute(
    appController& /*controller*/, const http::request<http::string_body>& request) {
  if (!isLocalDesktopRoute(request.target())) {
    return std::nullopt;
  }
  http::response<http::string_body> page{http::status::ok, 11};
  page.set(http::field::cache_control, "no-store");
  page.set(http::field::content_type, "text/html; charset=utf-8");
  page.body() = "<html><body>stand-in selection page; posted: " + request.body() + "</body></html>";
  page.prepare_payload();
  return page;
}

bool wantsDesktopShellMarkup(const boost::beast::http::fields& headers) {
  auto it = headers.find(http::field::content_type);
  return it != headers.end() && asciiLower(trimSpace(it->value())).find("text/html") != std::string::npos;
}

std::string injectDesktopShellMarkup(std::string body) {
  if (body.find("orvane-desktop-shell-server-style") != std::string::npos) {
    return body;
  }
  const std::string style = "<style id=\"orvane-desktop-shell-server-style\"></style>";
  const std::string script = "<script id=\"orvane-desktop-shell-settings-script\"></script>";
  const auto head = body.find("</head>");
  body.insert(head == std::string::npos ? 0 : head, style);
  const auto end = body.find("</body>");
  body.insert(end == std::string::npos ? body.size() : end, script);
  return body;
}

}  // namespace orvane
