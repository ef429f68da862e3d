// Where a top-level navigation of the window goes. Each community is shown on its own loopback
// origin, in a web view with that community's own data store; the selection page is shown on the
// proxy's address, in a view whose store keeps nothing, so that no community's data reaches it.
#pragma once

#include <string>

namespace orvane {

struct NavigationOrigins {
  std::string proxy;      // the proxy address's origin: the selection page and the app's local routes
  std::string community;  // the current community's own origin
  std::string site;       // the current community's site (in developer mode the local server), or ""
};

enum class NavigationStep {
  other,          // none of the app's own addresses: the link rules decide
  community,      // show `address` in the current community's view
  selection,      // show `address` in the selection page's view
  clearSiteData,  // clear the current community's web data, then show `address` in its view
  refused,        // another loopback origin (another community's, say): never shown here
};

struct NavigationPlan {
  NavigationStep step = NavigationStep::other;
  std::string address;  // where to go; the target itself unless it is moved
};

// The plan for a top-level navigation to `target`. A page of the proxy address (anything but
// its local routes below /__desktop/) moves onto the community's own origin, path and query
// kept; the selection route on the community's origin moves onto the proxy address (the
// "Change community" entry opens it relatively); the clearing route on the community's origin
// clears that community's data and opens its "/".
NavigationPlan planNavigation(const std::string& target, const NavigationOrigins& origins);

}  // namespace orvane
