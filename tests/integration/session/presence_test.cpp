// The presence heartbeat through the real proxy: when it pings, what the site receives, and
// that it stops and stays silent.
#include "session/presence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include "support/heartbeat_ticks.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

class PresenceTest : public SiteBehindProxyFixture {
 protected:
  void TearDown() override {
    if (stop_) {
      stop_();
    }
    SiteBehindProxyFixture::TearDown();
  }

  // A heartbeat through the proxy that reports its ticks to `ticks_`.
  PresenceHeartbeat startHeartbeat(std::chrono::milliseconds period) {
    controller_->setProxyURL(proxy_->address);
    PresenceOptions options;
    options.period = period;
    ticks_.reportTo(options);
    PresenceHeartbeat heartbeat = startPresenceHeartbeat(*controller_, std::move(options));
    stop_ = heartbeat.stop;
    return heartbeat;
  }

  static std::size_t pingsIn(const RequestLog& seen) {
    std::size_t n = 0;
    for (const auto& request : seen.all()) {
      n += request.target() == "/api/mobile/ping" ? 1 : 0;
    }
    return n;
  }

  // The member is signed in and the pings go straight to `site`, without the proxy.
  void signedInBefore(const TestSite& site) {
    controller_->setSavedSession("member-1");
    controller_->setProxyURL(site.url());
  }

  HeartbeatTicks ticks_;
  std::function<void()> stop_;
};

// A site that takes a request and never answers it, until it is released (at the latest as it
// goes).
struct SilentSite {
  SilentSite()
      : site([this](SiteConnection& c) {
          (void)c.readRequest();
          eventually([this] { return released.load(); }, 30s);
        }) {}
  ~SilentSite() { release(); }
  SilentSite(const SilentSite&) = delete;
  SilentSite& operator=(const SilentSite&) = delete;
  void release() { released = true; }

  std::atomic<bool> released{false};
  TestSite site;
};

std::string answerFor(const http::request<http::string_body>& request) {
  const std::string target(request.target());
  if (target == "/sign-in") {
    return "HTTP/1.1 204 No Content\r\nSet-Cookie: tallowmer_session=member-1; Path=/\r\n\r\n";
  }
  if (target == "/api/mobile/ping" && request[http::field::cookie] == "tallowmer_session=moved") {
    return "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://elsewhere.example/api/mobile/pong\r\n"
           "Content-Length: 0\r\n\r\n";
  }
  return "HTTP/1.1 204 No Content\r\n\r\n";
}

TEST_F(PresenceTest, PingsOnlyWithASessionAndCarriesIt) {
  startBehind(answerFor);
  startHeartbeat(50ms);

  // No session: several ticks go by without a request.
  ASSERT_TRUE(eventually([&] { return ticks_.count() >= 6; }));
  EXPECT_EQ(ticks_.sent(), 0u);
  EXPECT_EQ(seen_.size(), 0u);

  // The member signs in through the window; a following tick pings with that session.
  TestClient window(port_);
  ASSERT_TRUE(window.request(getRequest("/sign-in")));
  ASSERT_TRUE(eventually([&] { return pingsIn(seen_) >= 2; }));
  for (const auto& request : seen_.all()) {
    if (request.target() != "/api/mobile/ping") {
      continue;
    }
    EXPECT_EQ(request.method(), http::verb::post);
    EXPECT_EQ(request[http::field::cookie], "tallowmer_session=member-1");
    EXPECT_EQ(request["X-Quorlen-Desktop"], "1");
    EXPECT_EQ(request[http::field::cache_control], "no-store");
    EXPECT_EQ(request.count(http::field::origin), 0u);
    EXPECT_EQ(request.body(), "");
  }
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("member-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("refused"), std::string::npos) << line;
  }
}

TEST_F(PresenceTest, FollowsARedirectingPing) {
  startBehind(answerFor);
  signedInThroughProxy("moved");
  pingDesktopPresence(*controller_);
  const auto all = seen_.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target(), "/api/mobile/ping");
  EXPECT_EQ(all[1].target(), "/api/mobile/pong");  // brought back onto the proxy, then followed
  EXPECT_EQ(all[1][http::field::cookie], "tallowmer_session=moved");
}

TEST_F(PresenceTest, NoPingStartsAfterTheStop) {
  startBehind(answerFor);
  controller_->setSavedSession("member-1");
  startHeartbeat(20ms);
  ASSERT_TRUE(eventually([&] { return pingsIn(seen_) >= 3; }));
  stop_();
  stop_();  // harmless twice
  // A ping already under way may still arrive; none starts after it, and the heartbeat's
  // thread ends (once it has, nothing can ping any more).
  const std::size_t atStop = pingsIn(seen_);
  const std::size_t sentAtStop = ticks_.sent();
  ASSERT_TRUE(eventually([&] { return ticks_.ended(); }));
  EXPECT_LE(ticks_.sent(), sentAtStop + 1);
  EXPECT_LE(pingsIn(seen_), atStop + 1);
}

std::size_t threadsOfThisProcess() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

// Stopped while it waits, the heartbeat's thread has ended when the stop returns (nothing of
// ours is still ending as the app exits); stopped during a ping that hangs, the stop does not
// wait for the ping's time-out.
TEST_F(PresenceTest, TheStopEndsAnIdleThreadAndDoesNotWaitForAHangingPing) {
  startProxy();
  const std::size_t before = threadsOfThisProcess();
  startHeartbeat(20ms);  // no session: it never pings
  ASSERT_TRUE(eventually([&] { return ticks_.count() >= 5; }));
  stop_();
  EXPECT_EQ(threadsOfThisProcess(), before);

  SilentSite silent;
  signedInBefore(silent.site);
  stop_ = startNativePresenceHeartbeat(*controller_, 20ms);
  ASSERT_TRUE(eventually([&] { return silent.site.connectionCount() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  stop_();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Nothing answers: the ping gives up within its time-out and leaves no trace in the log.
TEST_F(PresenceTest, AnUnansweredPingEndsWithinItsTimeOutSilently) {
  SilentSite silent;
  signedInBefore(silent.site);
  constexpr auto kTimeOut = 500ms;
  const auto start = std::chrono::steady_clock::now();
  pingDesktopPresence(*controller_, kTimeOut);
  const auto took = std::chrono::steady_clock::now() - start;
  silent.release();
  EXPECT_GE(took, kTimeOut - 100ms);
  EXPECT_LT(took, kTimeOut + 3s);
  EXPECT_EQ(silent.site.connectionCount(), 1);

  controller_->setProxyURL("http://127.0.0.1:9");  // nothing listens
  pingDesktopPresence(*controller_);
  EXPECT_TRUE(logLines().empty());
}

// Asked to ping at once (the network came back), the heartbeat does so between its ticks; a site
// the proxy cannot reach counts as not reached.
TEST_F(PresenceTest, PingsAtOnceWhenAskedAndTellsWhenTheSiteIsOutOfReach) {
  startBehind(answerFor);
  controller_->setSavedSession("member-1");
  PresenceHeartbeat heartbeat = startHeartbeat(1h);  // no tick of its own after the first
  ASSERT_TRUE(eventually([&] { return ticks_.count() == 1; }));
  heartbeat.pingNow();
  ASSERT_TRUE(eventually([&] { return ticks_.count() == 2; }));
  EXPECT_EQ(pingsIn(seen_), 2u);

  site_.reset();  // nothing listens there any more: the proxy answers 502
  heartbeat.pingNow();
  ASSERT_TRUE(eventually([&] { return ticks_.count() == 3; }));
  heartbeat.stop();
  EXPECT_EQ(ticks_.all(),
            (std::vector<PresencePing>{PresencePing::kAccepted, PresencePing::kAccepted, PresencePing::kFailed}));
}

}  // namespace
}  // namespace orvane::testing
