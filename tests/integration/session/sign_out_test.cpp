// Signing out through the real proxy: an answer that ends the session forgets the stored
// credentials of the community, unless the answer refused the request (the site dropping the
// session by itself); the heartbeat learns of a refused session, and the background sign-in
// runs on its own thread, at most once per pause.
#include "session/sign_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "session/background_sign_in.h"
#include "session/credentials.h"
#include "session/presence.h"
#include "support/heartbeat_ticks.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

std::string answerFor(const http::request<http::string_body>& request) {
  const std::string target(request.target());
  if (target == "/logout") {
    return "HTTP/1.1 303 See Other\r\nLocation: /\r\nSet-Cookie: tallowmer_session=; Path=/; Max-Age=0\r\n"
           "Content-Length: 0\r\n\r\n";
  }
  if (target == "/logout-expires") {
    return "HTTP/1.1 200 OK\r\nSet-Cookie: tallowmer_session=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n"
           "Content-Length: 0\r\n\r\n";
  }
  if (target == "/dropped" || target == "/api/mobile/ping") {
    return "HTTP/1.1 401 Unauthorized\r\nSet-Cookie: tallowmer_session=; Max-Age=0\r\nContent-Length: 0\r\n\r\n";
  }
  if (target == "/renewed") {
    return "HTTP/1.1 200 OK\r\nSet-Cookie: tallowmer_session=member-2; Path=/\r\nContent-Length: 0\r\n\r\n";
  }
  return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
}

class SignOutTest : public SiteBehindProxyFixture {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ / "bin"); }

  [[nodiscard]] std::string credentialFile() const { return dir_ / "config/orvane/credentials.__default__.bin"; }

  ScopedEnv path_{"PATH", dir_ / "bin"};  // no secret-tool: the sealed file only
};

TEST_F(SignOutTest, OnlyAnAnswerThatEndsTheSessionWithoutRefusingForgetsTheCredentials) {
  struct Case {
    std::string target;
    bool signedOut;
  } cases[] = {
      {"/page", false},  {"/renewed", false},       {"/dropped", false},  // 401: the site dropped the session itself
      {"/logout", true}, {"/logout-expires", true},
  };
  startBehind(answerFor);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(saveStoredLoginCredentials(*controller_, "ada@example.test", "pass word"));
    ASSERT_TRUE(std::filesystem::exists(credentialFile()));
    const std::size_t linesBefore = logLines().size();
    TestClient window(port_);
    ASSERT_TRUE(window.request(getRequest(c.target)));
    // The clear is done before the answer reaches the window.
    EXPECT_EQ(std::filesystem::exists(credentialFile()), !c.signedOut);
    const auto lines = logLines();
    EXPECT_EQ(lines.size(), linesBefore + (c.signedOut ? 1 : 0));
    if (c.signedOut) {
      EXPECT_EQ(lines.back(), "desktop sign out noticed for tenant __default__");
    }
  }
}

TEST_F(SignOutTest, TheHeartbeatReportsARefusedSessionOnEveryTick) {
  startBehind(answerFor);
  signedInThroughProxy("member-1");

  HeartbeatTicks ticks;
  std::atomic<int> refusals{0};
  PresenceOptions options;
  options.period = 20ms;
  options.onSessionRefused = [&refusals] { ++refusals; };
  ticks.reportTo(options);
  auto stop = startNativePresenceHeartbeat(*controller_, std::move(options));
  ASSERT_TRUE(eventually([&] { return ticks.count() >= 2; }));
  stop();
  {
    const auto all = ticks.all();
    // The first refusal also ended the saved session (the answer cleared it): the ticks after
    // it send nothing.
    EXPECT_EQ(all.front(), PresencePing::kRefused);
    for (std::size_t i = 1; i < all.size(); ++i) {
      EXPECT_EQ(all[i], PresencePing::kSkipped) << i;
    }
  }
  EXPECT_EQ(refusals.load(), 1);
  // A refused heartbeat is not a sign-out.
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("sign out"), std::string::npos) << line;
  }
}

TEST_F(SignOutTest, TheBackgroundSignInRunsOnItsOwnThreadOncePerPause) {
  std::mutex mu;
  std::condition_variable attempted;
  std::vector<std::thread::id> threads;
  std::vector<std::string> upstreams;
  auto signIn = startBackgroundSignIn(std::shared_ptr<appController>(controller_.get(), [](appController*) {}),
                                      "http://site.example", [&](appController&, std::string_view upstream) {
                                        const std::lock_guard lock(mu);
                                        threads.push_back(std::this_thread::get_id());
                                        upstreams.emplace_back(upstream);
                                        attempted.notify_all();
                                        return AutoLoginOutcome::kSignedIn;
                                      });
  requestBackgroundSignIn(*signIn);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(attempted.wait_for(lock, 10s, [&] { return !threads.empty(); }));
  }
  ASSERT_TRUE(eventually([&] { return !backgroundSignInBusy(*signIn); }));
  // Asked again within the pause: held back, so nothing is under way.
  requestBackgroundSignIn(*signIn);
  requestBackgroundSignIn(*signIn);
  EXPECT_FALSE(backgroundSignInBusy(*signIn));
  stopBackgroundSignIn(*signIn);
  stopBackgroundSignIn(*signIn);  // harmless twice
  const std::lock_guard lock(mu);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(upstreams[0], "http://site.example");
}

// A failed attempt leaves the member signed out and nothing left for the heartbeat to be refused:
// the next attempt comes by itself, after a pause that grows with each failure.
TEST_F(SignOutTest, AFailedBackgroundSignInIsTriedAgainAfterAGrowingPause) {
  std::mutex mu;
  std::vector<int> pausesAsked;
  std::atomic<int> attempts{0};
  auto signIn = startBackgroundSignIn(
      std::shared_ptr<appController>(controller_.get(), [](appController*) {}), "",
      [&](appController&, std::string_view) {
        return ++attempts < 3 ? AutoLoginOutcome::kFailed : AutoLoginOutcome::kSignedIn;
      },
      [&](int failures) {
        const std::lock_guard lock(mu);
        pausesAsked.push_back(failures);
        return std::chrono::milliseconds(failures == 0 ? 60000 : 5);
      });
  requestBackgroundSignIn(*signIn);
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mu);
    return pausesAsked.size() == 3;
  }));
  stopBackgroundSignIn(*signIn);
  EXPECT_EQ(attempts.load(), 3);  // asked once; the success is not tried again
  const std::lock_guard lock(mu);
  EXPECT_EQ(pausesAsked, (std::vector<int>{1, 2, 0}));
}

}  // namespace
}  // namespace orvane::testing
