// The window's rules for links, free of the toolkit: where a link goes (the window, the
// desktop's browser or mail program, nowhere), which of them a page may hand to the desktop,
// what of a mail link the mail program gets, and how often a page can make the log speak.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/rate_gate.h"

namespace orvane {

// "scheme://host[:port]" of an absolute http or https address (scheme and host in lower case,
// the default port left out), or "" for anything else.
std::string originOf(std::string_view address);

enum class LinkRoute {
  keep,      // the engine loads it as it is (about:blank and the like)
  inWindow,  // loaded in the window, at `address`
  outside,   // handed to the desktop's browser or mail program
  refused,   // nowhere
};

struct RoutedLink {
  LinkRoute route = LinkRoute::keep;
  std::string address;  // where to load or what to hand out
  bool operator==(const RoutedLink&) const = default;
};

// Where `address` goes. The proxy's own pages and those of the community shown (`pageOrigin`,
// its own origin on the proxy, "" when none) stay; a link into the current community's site
// (`siteOrigin`, "" when none) is brought onto the community's origin (the proxy address when
// there is none) with its path, query and fragment;
// other http and https links and mail links go outside (mail links cut down by
// mailLinkForDesktop); about: is kept; everything else (files, scripts, data) is refused.
RoutedLink routeLink(std::string_view address, std::string_view proxyOrigin, std::string_view siteOrigin,
                     std::string_view pageOrigin = {});

// A mail link with only its addresses and the fields to, cc, bcc, subject and body (field
// names in any case), in their original encoding; "" when it is no mail link. Anything else
// a mail program might act on (attachments above all) is dropped.
std::string mailLinkForDesktop(std::string_view address);

// How the engine says a navigation started.
enum class NavigationKind { linkClicked, formSubmitted, backForward, reload, formResubmitted, other };

enum class LinkAction {
  load,         // let the engine go on
  loadRouted,   // load the routed address in the window instead
  handOut,      // give the routed address to the desktop
  refuse,       // log it as refused
  refuseQuiet,  // refused, logged at a bounded rate: the page did it, not the member
};

// What to do with a routed navigation. Only the member's own gesture (a click, a key) may hand
// a link to the desktop: a page that moves itself elsewhere must not open browser windows, so
// without one an outside link is refused (and logged at a bounded rate). Going back or
// reloading never hands anything out.
LinkAction decideLink(const RoutedLink& link, std::string_view original, bool userGesture, NavigationKind kind);

// What a page does by itself without a click is logged at most `perMinute` times a minute.
class RefusalGate : public RateGate {
 public:
  explicit RefusalGate(std::size_t perMinute = 3) : RateGate(perMinute, std::chrono::minutes(1)) {}
};

}  // namespace orvane
