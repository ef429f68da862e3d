// The window's navigation rules: which view shows a page, and which pages it never shows. A
// community's page is shown only in that community's own view (its own data store), the
// selection page only in the view that keeps nothing.
#include "window/navigation.h"

#include <string_view>

#include "window/desktop_parts.h"

namespace orvane {

namespace {

constexpr std::string_view kLocalRoutes = "/__desktop/";
constexpr std::string_view kSelectionRoute = "/__desktop/tenant";
constexpr std::string_view kClearRoute = "/__desktop/clear-site-data";

bool isLoopbackHost(const char* host) {
  return g_strcmp0(host, "127.0.0.1") == 0 || g_ascii_strcasecmp(host != nullptr ? host : "", "localhost") == 0 ||
         g_strcmp0(host, "::1") == 0;
}

// Path, query and fragment as they stand in the address (still escaped).
std::string pathAndAfter(GUri* uri) {
  const char* path = g_uri_get_path(uri);
  std::string rest = *path == '\0' ? "/" : path;
  if (const char* query = g_uri_get_query(uri); query != nullptr) {
    rest += std::string("?") + query;
  }
  if (const char* fragment = g_uri_get_fragment(uri); fragment != nullptr) {
    rest += std::string("#") + fragment;
  }
  return rest;
}

NavigationPlan planFor(GUri* uri, const std::string& target, const NavigationOrigins& origins) {
  const std::string origin = originOf(target);
  if (origin.empty()) {
    return {NavigationStep::other, target};
  }
  const bool onProxy = origin == origins.proxy;
  const bool onCommunity = !origins.community.empty() && origin == origins.community;
  const std::string_view path = *g_uri_get_path(uri) == '\0' ? "/" : g_uri_get_path(uri);
  if (onCommunity && path == kClearRoute) {
    return {NavigationStep::clearSiteData, origins.community + "/"};
  }
  if ((onProxy || onCommunity) && path.starts_with(kSelectionRoute)) {
    return {NavigationStep::selection, onProxy ? target : origins.proxy + pathAndAfter(uri)};
  }
  if (onProxy && path.starts_with(kLocalRoutes)) {
    return {NavigationStep::selection, target};
  }
  if (onCommunity) {
    return {NavigationStep::community, target};
  }
  if (onProxy) {
    // Before any community has its own origin there is nowhere to move the page to.
    return origins.community.empty() ? NavigationPlan{NavigationStep::selection, target}
                                     : NavigationPlan{NavigationStep::community, origins.community + pathAndAfter(uri)};
  }
  if (isLoopbackHost(g_uri_get_host(uri)) && origin != originOf(origins.site) &&
      (!origins.isProxyOrigin || origins.isProxyOrigin(origin))) {
    return {NavigationStep::refused, target};
  }
  return {NavigationStep::other, target};
}

NavigationOrigins currentOrigins(const DesktopWindow& desktop) {
  NavigationOrigins origins;
  origins.proxy = desktop.proxyOrigin;
  origins.community = desktop.setup.communityAddress ? originOf(desktop.setup.communityAddress()) : std::string();
  origins.site = desktop.setup.siteAddress ? desktop.setup.siteAddress() : std::string();
  origins.isProxyOrigin = desktop.setup.isProxyOrigin;
  return origins;
}

// True when the view shown now is the one `plan` belongs in, so the engine may go on as it is.
bool inPlace(const DesktopWindow& desktop, const NavigationPlan& plan, const std::string& target) {
  if (plan.address != target) {
    return false;
  }
  if (plan.step == NavigationStep::selection) {
    return !desktop.showsCommunity;
  }
  return desktop.showsCommunity && desktop.setup.communityKey && desktop.viewKey == desktop.setup.communityKey();
}

// Follows a plan; returns true when the engine should not go on with the navigation itself.
bool follow(DesktopWindow& desktop, const NavigationPlan& plan, const std::string& target) {
  switch (plan.step) {
    case NavigationStep::other:
      return false;
    case NavigationStep::community:
    case NavigationStep::selection:
      if (inPlace(desktop, plan, target)) {
        return false;
      }
      showLater(desktop, plan.step == NavigationStep::community ? ShownView::community : ShownView::selection,
                plan.address);
      return true;
    case NavigationStep::clearSiteData:
      clearCommunitySiteData(desktop, plan.address);
      return true;
    case NavigationStep::refused:
      desktop.setup.log("did not show a page of another loopback origin: " + originOf(target));
      return true;
  }
  return false;
}

}  // namespace

NavigationPlan planNavigation(const std::string& target, const NavigationOrigins& origins) {
  GUri* uri = g_uri_parse(target.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) {
    return {NavigationStep::other, target};
  }
  NavigationPlan plan = planFor(uri, target, origins);
  g_uri_unref(uri);
  return plan;
}

void showFirstPage(DesktopWindow& desktop, const std::string& address) {
  const NavigationPlan plan = planNavigation(address, currentOrigins(desktop));
  if (plan.step == NavigationStep::community) {
    showNow(desktop, ShownView::community, plan.address);
  } else {
    showNow(desktop, ShownView::selection, address);  // its own rules place it from there
  }
}

bool placeOwnPage(DesktopWindow& desktop, const PolicyQuestion& question) {
  // A new window is for the link rules; an answer for a frame or a resource is not a page.
  if (question.type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      (question.type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && !question.mainFrame)) {
    return false;
  }
  const NavigationPlan plan = planNavigation(question.target, currentOrigins(desktop));
  // Frames ask here too, and a page may frame whatever it likes: another loopback origin is
  // refused when the answer arrives for the page itself, or at once when the member clicked.
  if (question.type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && plan.step == NavigationStep::refused &&
      !question.userGesture) {
    return false;
  }
  if (!follow(desktop, plan, question.target)) {
    return false;
  }
  webkit_policy_decision_ignore(question.decision);
  return true;
}

}  // namespace orvane
