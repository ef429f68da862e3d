/*
 * Pins down which answers mean the site is down and what the user reads then. The checks share no
 * state: one sorts status codes, one decides from the address and page origin whether an answer
 * comes from the site at all, and one compares notice texts.
 */
#include "window/site_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

TEST(SiteNoticeTest, OnlyTheGatewayAnswersMeanTheSiteIsDown) {
  const std::vector<std::pair<int, bool>> cases = {
      {200, false}, {204, false}, {304, false},
      {401, false}, {404, false}, {500, false},  // the site answered, with its own error
      {503, false},                              // the site answered that it is busy
      {502, true},                               // the proxy could not reach it
      {504, true},                               // it did not answer in time
  };
  for (const auto& [status, down] : cases) {
    EXPECT_EQ(answerSaysSiteDown(status), down) << status;
  }
}

TEST(SiteNoticeTest, OnlyTheSitesAnswersThroughTheProxySpeakForIt) {
  constexpr const char* kProxy = "http://127.0.0.1:4100";
  constexpr const char* kPage = "http://127.0.0.1:4101";
  struct Case {
    const char* address;
    const char* pageOrigin;
    bool speaks;
  };
  // The port counts as part of the origin: with the page on 4101, port 4102 on the same host is
  // refused. With an empty page origin, the proxy's own port 4100 still speaks for the site,
  // except under /__desktop/.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4101/api/feed?x=1", kPage, true},
      {"http://127.0.0.1:4100/", kPage, true},
      {"http://127.0.0.1:4100/", "", true},
      {"http://127.0.0.1:4101/__desktop/tenant/session", kPage, false},  // the proxy's own page
      {"http://127.0.0.1:4100/__desktop/tenant", "", false},
      {"http://127.0.0.1:4102/api", kPage, false},  // another community's origin
      {"https://cdn.example.org/app.js", kPage, false},
      {"data:text/plain,x", kPage, false},
      {"not an address", kPage, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answerSpeaksForSite(c.address, kProxy, c.pageOrigin), c.speaks) << c.address;
  }
}

TEST(SiteNoticeTest, TextsNameTheCommunity) {
  EXPECT_EQ(unreachableNotice("Acme"), "Can't reach Acme. Retrying\u2026");
  EXPECT_EQ(unreachableNotice(""), "Can't reach the community. Retrying\u2026");
  // Only the difference is checked, so either text may be reworded while the two endings stay
  // distinguishable.
  EXPECT_NE(pageProcessEndedNotice(PageProcessEnd::crashed), pageProcessEndedNotice(PageProcessEnd::outOfMemory));
}

}  // namespace
}  // namespace orvane
