#include "window/navigation.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(PlanNavigation, PlacesEachPageInTheViewItBelongsTo) {
  const NavigationOrigins origins{"http://127.0.0.1:4000", "http://127.0.0.1:4100", "https://acme.example.test"};
  using enum NavigationStep;
  struct Case {
    std::string target;
    NavigationStep step;
    std::string address;
  } cases[] = {
      // A page of the proxy address moves onto the community's own origin, path and query kept.
      {"http://127.0.0.1:4000/", community, "http://127.0.0.1:4100/"},
      {"http://127.0.0.1:4000", community, "http://127.0.0.1:4100/"},
      {"http://127.0.0.1:4000/rooms/a%2Fb?x=1&y=%20#top", community, "http://127.0.0.1:4100/rooms/a%2Fb?x=1&y=%20#top"},
      // The proxy's local routes stay there, in the view that keeps nothing.
      {"http://127.0.0.1:4000/__desktop/tenant?settings=1", selection,
       "http://127.0.0.1:4000/__desktop/tenant?settings=1"},
      {"http://127.0.0.1:4000/__desktop/other", selection, "http://127.0.0.1:4000/__desktop/other"},
      {"http://127.0.0.1:4000/__desktop", community, "http://127.0.0.1:4100/__desktop"},
      // The selection route opened on the community's origin goes to the proxy address.
      {"http://127.0.0.1:4100/__desktop/tenant?settings=1&return_to=%2Fchat", selection,
       "http://127.0.0.1:4000/__desktop/tenant?settings=1&return_to=%2Fchat"},
      {"http://127.0.0.1:4100/__desktop/tenantx", selection, "http://127.0.0.1:4000/__desktop/tenantx"},
      // Clearing: only the exact route of the current community's origin, then its "/".
      {"http://127.0.0.1:4100/__desktop/clear-site-data", clearSiteData, "http://127.0.0.1:4100/"},
      {"http://127.0.0.1:4100/__desktop/clear-site-data?x=1", clearSiteData, "http://127.0.0.1:4100/"},
      {"http://127.0.0.1:4100/__desktop/clear-site-data/x", community,
       "http://127.0.0.1:4100/__desktop/clear-site-data/x"},
      {"http://127.0.0.1:4000/__desktop/clear-site-data", selection, "http://127.0.0.1:4000/__desktop/clear-site-data"},
      {"http://127.0.0.1:4200/__desktop/clear-site-data", refused, "http://127.0.0.1:4200/__desktop/clear-site-data"},
      // The community's own pages stay as they are.
      {"http://127.0.0.1:4100/chat?x=1", community, "http://127.0.0.1:4100/chat?x=1"},
      // Another loopback origin (another community's, say) is never shown here.
      {"http://127.0.0.1:4200/", refused, "http://127.0.0.1:4200/"},
      {"http://localhost:4100/", refused, "http://localhost:4100/"},
      {"http://[::1]:4000/", refused, "http://[::1]:4000/"},
      {"https://127.0.0.1:4100/", refused, "https://127.0.0.1:4100/"},
      // Anything else is for the link rules.
      {"https://acme.example.test/x", other, "https://acme.example.test/x"},
      {"https://example.org/", other, "https://example.org/"},
      {"mailto:a@example.org", other, "mailto:a@example.org"},
      {"about:blank", other, "about:blank"},
      {"not an address", other, "not an address"},
  };
  for (const auto& c : cases) {
    const NavigationPlan plan = planNavigation(c.target, origins);
    EXPECT_EQ(plan.step, c.step) << c.target;
    EXPECT_EQ(plan.address, c.address) << c.target;
  }
}

TEST(PlanNavigation, DeveloperModesLocalServerIsLeftToTheLinkRules) {
  const NavigationOrigins origins{"http://127.0.0.1:4000", "http://127.0.0.1:4100", "http://127.0.0.1:5000"};
  EXPECT_EQ(planNavigation("http://127.0.0.1:5000/landed", origins).step, NavigationStep::other);
}

TEST(PlanNavigation, CommunityOnTheProxyAddressItself) {
  // While a community is shown on the proxy address, its pages stay and only the selection
  // route moves to the other view.
  const NavigationOrigins origins{"http://127.0.0.1:4000", "http://127.0.0.1:4000", ""};
  EXPECT_EQ(planNavigation("http://127.0.0.1:4000/chat", origins).step, NavigationStep::community);
  EXPECT_EQ(planNavigation("http://127.0.0.1:4000/__desktop/tenant", origins).step, NavigationStep::selection);
  EXPECT_EQ(planNavigation("http://127.0.0.1:4000/__desktop/clear-site-data", origins).step,
            NavigationStep::clearSiteData);
}

TEST(PlanNavigation, WithoutACommunityOriginTheProxysPagesStayOnIt) {
  const NavigationOrigins origins{"http://127.0.0.1:4000", "", ""};
  const NavigationPlan plan = planNavigation("http://127.0.0.1:4000/", origins);
  EXPECT_EQ(plan.step, NavigationStep::selection);
  EXPECT_EQ(plan.address, "http://127.0.0.1:4000/");
}

}  // namespace
}  // namespace orvane
