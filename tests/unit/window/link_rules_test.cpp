/*
 * These tests follow a link through the rules that say where it may open. routeLink sorts an
 * address into a route and rewrites it if needed, with originOf covering how origins are written
 * and mailLinkForDesktop how mail links are cut down. decideLink then combines the route with the
 * member's gesture and the kind of navigation into one action. RefusalGate limits how often
 * refusals are logged.
 */
#include "window/link_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

// Written as an origin, with no slash at the end, so that a path can be put straight after it.
constexpr std::string_view kProxy = "http://127.0.0.1:41234";
constexpr std::string_view kSite = "https://acme.orvane.community";

struct RouteCase {
  const char* address;
  // The current community's origin. It is empty when there is none, and then even that community's
  // address is treated as foreign.
  std::string_view site;
  LinkRoute route;
  const char* routed;  // nullptr: the address itself
};

// Addresses are compared by origin, not by prefix, so acme.orvane.community.evil.example is
// another site. Letter case and the default port make no difference: HTTPS with :443 still
// matches. When the origin is swapped for the proxy's, an empty path becomes "/" and a lone "?" is
// kept.
TEST(RouteLinkTest, SendsEachLinkWhereItBelongs) {
  const std::vector<RouteCase> cases = {
      // The proxy's own pages stay as they are.
      {"http://127.0.0.1:41234/chat?room=1#m", kSite, LinkRoute::inWindow, nullptr},
      {"http://127.0.0.1:41234", kSite, LinkRoute::inWindow, nullptr},
      // The community's site is brought onto the proxy, escaping kept.
      {"https://acme.orvane.community/chat?room=a%20b#m", kSite, LinkRoute::inWindow,
       "http://127.0.0.1:41234/chat?room=a%20b#m"},
      {"https://ACME.Orvane.Community", kSite, LinkRoute::inWindow, "http://127.0.0.1:41234/"},
      {"HTTPS://acme.orvane.community:443/a", kSite, LinkRoute::inWindow, "http://127.0.0.1:41234/a"},
      {"https://acme.orvane.community/a?", kSite, LinkRoute::inWindow, "http://127.0.0.1:41234/a?"},
      // Another port, scheme or host is another site.
      {"https://acme.orvane.community:8443/a", kSite, LinkRoute::outside, nullptr},
      {"http://acme.orvane.community/a", kSite, LinkRoute::outside, nullptr},
      {"https://acme.orvane.community.evil.example/a", kSite, LinkRoute::outside, nullptr},
      {"http://127.0.0.1:41235/", kSite, LinkRoute::outside, nullptr},
      {"https://example.org/outside?secret=1#top", kSite, LinkRoute::outside, nullptr},
      // Without a current community every site is outside.
      {"https://acme.orvane.community/chat", "", LinkRoute::outside, nullptr},
      // Mail links go outside, cut down.
      {"mailto:boss@example.org?subject=Hi&attach=/etc/passwd", kSite, LinkRoute::outside,
       "mailto:boss@example.org?subject=Hi"},
      {"MAILTO:boss@example.org", kSite, LinkRoute::outside, "mailto:boss@example.org"},
      // An empty window.
      {"about:blank", kSite, LinkRoute::keep, nullptr},
      // Everything else goes nowhere.
      {"file:///etc/passwd", kSite, LinkRoute::refused, nullptr},
      {"javascript:alert(1)", kSite, LinkRoute::refused, nullptr},
      {"javascript:report({page:'ran'})", kSite, LinkRoute::refused, nullptr},
      {"data:text/html,<b>x</b>", kSite, LinkRoute::refused, nullptr},
      {"ftp://example.org/file", kSite, LinkRoute::refused, nullptr},
      {"http:///no-host", kSite, LinkRoute::refused, nullptr},
      {"http:no-host", kSite, LinkRoute::refused, nullptr},
      {"not a link", kSite, LinkRoute::refused, nullptr},
      {"", kSite, LinkRoute::refused, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const RoutedLink routed = routeLink(c.address, kProxy, c.site);
    EXPECT_EQ(routed.route, c.route);
    EXPECT_EQ(routed.address, c.routed != nullptr ? c.routed : c.address);
  }
}

// The scheme and host become lower case, the scheme's default port is dropped and so are a user
// name and password. Port 80 disappears from http, while 8080 stays. Anything that is not a web
// address gives an empty origin.
TEST(OriginOfTest, SchemeHostAndPortOfWebAddressesOnly) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"http://127.0.0.1:41234/x", "http://127.0.0.1:41234"},
      {"HTTPS://Example.ORG:443/x", "https://example.org"},
      {"http://example.org:80", "http://example.org"},
      {"http://example.org:8080", "http://example.org:8080"},
      {"http://user:pw@example.org/", "http://example.org"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"mailto:a@example.org", ""},
      {"file:///etc/passwd", ""},
      {"/relative", ""},
      {"", ""},
  };
  for (const auto& [address, origin] : cases) {
    EXPECT_EQ(originOf(address), origin) << address;
  }
}

// Fields are kept by a list of allowed names, so an unknown one is dropped without having to be
// named. The name is decoded for the check only: %73ubject passes as subject and is written back
// as it came. When no field is left the "?" goes too, and a fragment is cut off. An empty result
// means the address can't be used as a mail link.
TEST(MailLinkForDesktopTest, KeepsOnlyAddressesAndTheMessageFields) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"mailto:boss@example.org?subject=Hi&attach=/etc/passwd&attachment=file:///etc/shadow",
       "mailto:boss@example.org?subject=Hi"},
      {"mailto:a@example.org?to=b@example.org&cc=c@example.org&bcc=d@example.org&subject=S&body=B",
       "mailto:a@example.org?to=b@example.org&cc=c@example.org&bcc=d@example.org&subject=S&body=B"},
      // Field names in any case; the encoding of what is kept is left alone.
      {"mailto:a@example.org?SUBJECT=Hi%20there&Body=line%0D%0Anext%26more",
       "mailto:a@example.org?SUBJECT=Hi%20there&Body=line%0D%0Anext%26more"},
      // An encoded name is judged by what it decodes to, and any other field goes.
      {"mailto:a@example.org?%61ttach=/etc/passwd&%73ubject=Hi", "mailto:a@example.org?%73ubject=Hi"},
      {"mailto:a@example.org?in-reply-to=x&x-attach=/etc/passwd&attach", "mailto:a@example.org"},
      {"mailto:a@example.org?subject", "mailto:a@example.org?subject"},
      {"mailto:a@example.org,b@example.org#fragment", "mailto:a@example.org,b@example.org"},
      {"mailto:?to=a@example.org&attach=x", "mailto:?to=a@example.org"},
      {"mailto:a%40example.org", "mailto:a%40example.org"},
      // No mail link at all.
      {"https://example.org/?subject=x", ""},
      {"mailto:a b@example.org", ""},
  };
  for (const auto& [address, kept] : cases) {
    EXPECT_EQ(mailLinkForDesktop(address), kept) << address;
  }
}

struct DecideCase {
  const char* name;
  RoutedLink link;
  // Whether the member did something that caused the navigation. The kind alone can't tell, since
  // a script can click a link too.
  bool gesture;
  NavigationKind kind;
  LinkAction action;
};

// Leaving the window takes both a gesture and a fitting kind. Going back, reloading and sending a
// form again are refused even with a gesture, since they repeat an earlier navigation. Pages that
// belong in the window skip both checks.
TEST(DecideLinkTest, OnlyTheMembersGestureHandsALinkOut) {
  const RoutedLink outside{LinkRoute::outside, "https://example.org/"};
  const RoutedLink own{LinkRoute::inWindow, "http://127.0.0.1:41234/x"};
  // Stands for a link that has already been moved from the community's site to the proxy.
  const RoutedLink site{LinkRoute::inWindow, "http://127.0.0.1:41234/from-site"};
  const RoutedLink refused{LinkRoute::refused, "file:///etc/passwd"};
  const RoutedLink blank{LinkRoute::keep, "about:blank"};
  const std::vector<DecideCase> cases = {
      {"clicked link out", outside, true, NavigationKind::linkClicked, LinkAction::handOut},
      {"key or script in a click handler", outside, true, NavigationKind::other, LinkAction::handOut},
      {"submitted form out", outside, true, NavigationKind::formSubmitted, LinkAction::handOut},
      {"page moves itself out", outside, false, NavigationKind::other, LinkAction::refuseQuiet},
      {"page clicks its own link", outside, false, NavigationKind::linkClicked, LinkAction::refuseQuiet},
      {"history out", outside, true, NavigationKind::backForward, LinkAction::refuseQuiet},
      {"reload out", outside, true, NavigationKind::reload, LinkAction::refuseQuiet},
      {"form resubmitted out", outside, true, NavigationKind::formResubmitted, LinkAction::refuseQuiet},
      // The window's own pages need no gesture.
      {"own page", own, false, NavigationKind::other, LinkAction::load},
      {"community site onto the proxy", site, false, NavigationKind::other, LinkAction::loadRouted},
      {"about:blank", blank, false, NavigationKind::other, LinkAction::load},
      // A refusal the member caused is always logged; one a page caused, at a bounded rate.
      {"clicked file link", refused, true, NavigationKind::linkClicked, LinkAction::refuse},
      {"page loads a file link", refused, false, NavigationKind::other, LinkAction::refuseQuiet},
  };
  for (const auto& c : cases) {
    // The address before routing. It differs from the routed one only in the community site case,
    // and that difference turns a plain load into loadRouted.
    const std::string original =
        c.link.address == site.address ? "https://acme.orvane.community/from-site" : c.link.address;
    EXPECT_EQ(decideLink(c.link, original, c.gesture, c.kind), c.action) << c.name;
  }
}

// With a limit of three, the lines at 0, 1 and 2 seconds pass and those at 3 and 59 are held back.
// At 60 seconds a new minute begins, so the next line passes and reports the two that were held.
TEST(RefusalGateTest, AFewLinesAMinuteThenHowManyWereHeldBack) {
  using namespace std::chrono_literals;
  RefusalGate gate(3);
  // The time is handed to the gate, so a whole minute can go by without waiting.
  const auto start = RefusalGate::Clock::time_point{} + 1h;
  std::vector<std::pair<bool, std::size_t>> seen;
  for (const auto at : {0s, 1s, 2s, 3s, 59s}) {
    const auto pass = gate.pass(start + at);
    seen.emplace_back(pass.log, pass.heldBack);
  }
  const auto next = gate.pass(start + 60s);
  seen.emplace_back(next.log, next.heldBack);
  const std::vector<std::pair<bool, std::size_t>> expected = {{true, 0},  {true, 0},  {true, 0},
                                                              {false, 0}, {false, 0}, {true, 2}};
  EXPECT_EQ(seen, expected);
  // Reporting the held lines also clears their number, so they are not counted a second time.
  EXPECT_EQ(gate.pass(start + 61s).heldBack, 0U);
}

}  // namespace
}  // namespace orvane
