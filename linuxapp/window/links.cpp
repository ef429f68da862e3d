// Links that leave the app: the window shows only the proxy's pages. A link to the current
// community's own site is brought back onto the community's origin on the proxy; other http, https and mailto links go
// to the member's default browser or mail program through the desktop's URI launcher; anything else is refused.
#include <string>

#include "window/desktop_parts.h"

namespace orvane {

namespace {

// What the log may say about an address: scheme, host and path (still percent-encoded, so
// nothing in it can break a log line), never its query, fragment or user information.
std::string addressForLog(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) {
    return "an unparsable address";
  }
  std::string shown = std::string(g_uri_get_scheme(uri)) + ":";
  const char* host = g_uri_get_host(uri);
  if (host != nullptr) {
    shown += "//";
    shown += host;
    shown += g_uri_get_path(uri);
  }
  g_uri_unref(uri);
  return shown;
}

// The link on the proxy when it points into the current community's site, else "".
std::string ontoProxy(const DesktopWindow& desktop, GUri* uri) {
  const std::string site = desktop.setup.siteAddress ? originOf(desktop.setup.siteAddress()) : std::string();
  char* text = g_uri_to_string(uri);
  const bool onSite = !site.empty() && originOf(text) == site;
  g_free(text);
  if (!onSite) {
    return {};
  }
  // Parsed with G_URI_FLAGS_ENCODED: path, query and fragment keep their escaping.
  const char* path = g_uri_get_path(uri);
  const std::string& shown = desktop.pageOrigin.empty() ? desktop.proxyOrigin : desktop.pageOrigin;
  std::string onProxy = shown + (*path == '\0' ? "/" : path);
  if (const char* query = g_uri_get_query(uri); query != nullptr) {
    onProxy += std::string("?") + query;
  }
  if (const char* fragment = g_uri_get_fragment(uri); fragment != nullptr) {
    onProxy += std::string("#") + fragment;
  }
  return onProxy;
}

void openOutside(const DesktopWindow& desktop, const std::string& address) {
  // Re-parsed and re-serialised, so the launcher gets a well-formed address and nothing that
  // only looked like one.
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) {
    desktop.setup.log("refused to open a link: an unparsable address");
    return;
  }
  char* clean = g_uri_to_string(uri);
  g_uri_unref(uri);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(clean, nullptr, &error)) {
    desktop.setup.log("opened a link in the default browser: " + addressForLog(clean));
  } else {
    desktop.setup.log("could not open a link in the default browser: " + addressForLog(clean) + ": " +
                      (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
  }
  g_free(clean);
}

enum class LinkRoute { keep, inWindow, outside, refused };

struct RoutedLink {
  LinkRoute route = LinkRoute::keep;
  std::string address;  // where to load or launch
};

RoutedLink routeLink(const DesktopWindow& desktop, const std::string& address) {
  if (const std::string origin = originOf(address); origin == desktop.proxyOrigin || origin == desktop.pageOrigin) {
    return {LinkRoute::inWindow, address};
  }
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) {
    return {LinkRoute::refused, address};
  }
  const std::string scheme = g_uri_get_scheme(uri);
  RoutedLink routed{LinkRoute::refused, address};
  if (scheme == "http" || scheme == "https") {
    std::string onProxy = ontoProxy(desktop, uri);
    routed = onProxy.empty() ? RoutedLink{LinkRoute::outside, address} : RoutedLink{LinkRoute::inWindow, onProxy};
  } else if (scheme == "mailto") {
    routed = {LinkRoute::outside, address};
  } else if (scheme == "about") {
    routed = {LinkRoute::keep, address};
  }
  g_uri_unref(uri);
  return routed;
}

// Follows a routed link; returns true when the engine should still load the original one.
bool follow(DesktopWindow& desktop, const RoutedLink& link, const std::string& original) {
  switch (link.route) {
    case LinkRoute::keep:
      return true;
    case LinkRoute::inWindow:
      if (link.address == original) {
        return true;
      }
      webkit_web_view_load_uri(desktop.web, link.address.c_str());
      return false;
    case LinkRoute::outside:
      openOutside(desktop, link.address);
      return false;
    case LinkRoute::refused:
      desktop.setup.log("refused to open a link: " + addressForLog(original));
      return false;
  }
  return false;
}

gboolean onDecidePolicy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  auto& desktop = *static_cast<DesktopWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The app has one window: its own pages open in it, everything else outside.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const RoutedLink link = routeLink(desktop, address);
    webkit_policy_decision_ignore(decision);
    if (link.route == LinkRoute::inWindow) {
      webkit_web_view_load_uri(web, link.address.c_str());
    } else if (link.route != LinkRoute::keep) {  // an empty window (about:blank) has nothing to show
      follow(desktop, link, address);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Only what the member clicked: frames of other origins inside a page load as the page
    // wants, and a page that moves itself elsewhere is caught when the answer arrives.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (!webkit_navigation_action_is_user_gesture(action)) {
      return FALSE;
    }
    const std::string address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!follow(desktop, routeLink(desktop, address), address)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      return FALSE;
    }
    const std::string address = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const RoutedLink link = routeLink(desktop, address);
    if (link.route != LinkRoute::keep && !(link.route == LinkRoute::inWindow && link.address == address)) {
      webkit_policy_decision_ignore(decision);
      follow(desktop, link, address);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

void connectLinks(DesktopWindow& desktop) {
  g_signal_connect(desktop.web, "decide-policy", G_CALLBACK(onDecidePolicy), &desktop);
}

}  // namespace orvane
