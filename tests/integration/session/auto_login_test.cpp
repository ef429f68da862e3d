// The automatic sign-in at start-up against a real site on 127.0.0.1: which requests it makes,
// what they carry, what becomes of the saved session, and what the log says.
#include "session/auto_login.h"

#include <gtest/gtest.h>

#include <mutex>

#include "net/http_client.h"
#include "support/proxy_harness.h"
#include "support/recording_proxy.h"

namespace orvane::testing {
namespace {

constexpr std::string_view kPing = "/api/mobile/ping";

std::string statusAnswer(unsigned status, std::string_view extraHeaders = "") {
  return fmt::format("HTTP/1.1 {} Whatever\r\n{}Content-Length: 4\r\n\r\nbody", status, extraHeaders);
}

const std::string kSignedIn =
    statusAnswer(302, "Location: /news\r\nSet-Cookie: tallowmer_session=renewed-7; Path=/\r\n");

StoredCredentialLoader credentialsOf(std::string identifier, std::string password) {
  return [identifier = std::move(identifier), password = std::move(password)](const appController&) {
    return Result<storedLoginCredentials>(storedLoginCredentials{identifier, password});
  };
}

// A site whose validation and sign-in answers the test sets; it records every request.
class AutoLoginTest : public ProxyFixture {
 protected:
  AutoLoginTest()
      : site_(recordingSite(seen_, [this](const http::request<http::string_body>& request) {
          const std::lock_guard lock(mu_);
          return request.target() == kPing ? pingAnswer_ : loginAnswer_;
        })) {}

  void answers(std::string ping, std::string login) {
    const std::lock_guard lock(mu_);
    pingAnswer_ = std::move(ping);
    loginAnswer_ = std::move(login);
  }

  [[nodiscard]] std::vector<std::string> targetsSeen() const {
    std::vector<std::string> targets;
    for (const auto& request : seen_.all()) {
      targets.emplace_back(request.target());
    }
    return targets;
  }

  std::mutex mu_;
  std::string pingAnswer_ = statusAnswer(204);
  std::string loginAnswer_ = kSignedIn;
  RequestLog seen_;
  TestSite site_;
};

TEST_F(AutoLoginTest, EachOutcomeMakesItsRequestsAndLogsItsLines) {
  const std::string ping(kPing);
  const std::string succeeded = "desktop auto login succeeded for tenant __default__";
  struct Case {
    std::string name;
    std::string saved;  // the saved session before; "" for none
    StoredCredentialLoader credentials;
    std::string pingAnswer;
    std::string loginAnswer;
    std::vector<std::string> requests;
    std::string savedAfter;
    std::vector<std::string> log;
  } cases[] = {
      {"no credentials, a saved session",
       "old-1",
       credentialsOf("", ""),
       statusAnswer(204),
       kSignedIn,
       {},
       "old-1",
       {}},
      {"an identifier of spaces only", "", credentialsOf("  ", "secret-pw"), statusAnswer(204), kSignedIn, {}, "", {}},
      {"credentials that cannot be loaded",
       "old-2",
       [](const appController&) -> Result<storedLoginCredentials> {
         return fail(makeError("desktop credential payload is truncated"));
       },
       statusAnswer(204),
       kSignedIn,
       {},
       "old-2",
       {"desktop credential load failed: desktop credential payload is truncated"}},
      {"credentials and no session",
       "",
       credentialsOf("m@b", "secret-pw"),
       statusAnswer(204),
       kSignedIn,
       {"/login"},
       "renewed-7",
       {succeeded}},
      {"a session the site accepts with 204",
       "old-3",
       credentialsOf("m@b", "secret-pw"),
       statusAnswer(204),
       kSignedIn,
       {ping},
       "old-3",
       {}},
      {"a session the site accepts with 200",
       "old-4",
       credentialsOf("m@b", "secret-pw"),
       statusAnswer(200),
       kSignedIn,
       {ping},
       "old-4",
       {}},
      {"a session the site redirects",
       "old-5",
       credentialsOf("m@b", "secret-pw"),
       statusAnswer(302, "Location: /\r\n"),
       kSignedIn,
       {ping, "/login"},
       "renewed-7",
       {succeeded}},
      {"a session the site refuses",
       "old-6",
       credentialsOf("m@b", "secret-pw"),
       statusAnswer(401),
       kSignedIn,
       {ping, "/login"},
       "renewed-7",
       {succeeded}},
      {"a validation that fails with 500",
       "old-7",
       credentialsOf("m@b", "secret-pw"),
       statusAnswer(500),
       kSignedIn,
       {ping, "/login"},
       "renewed-7",
       {"desktop session validation failed: unexpected status 500 while validating saved desktop session", succeeded}},
      {"a validation that fails with 404",
       "old-8",
       credentialsOf("m@b", "secret-pw"),
       statusAnswer(404),
       kSignedIn,
       {ping, "/login"},
       "renewed-7",
       {"desktop session validation failed: unexpected status 404 while validating saved desktop session", succeeded}},
      {"a sign-in answered without a session",
       "old-9",
       credentialsOf("m@b", "secret-pw"),
       statusAnswer(401),
       statusAnswer(200),
       {ping, "/login"},
       "",
       {"desktop auto login failed: login did not return a session cookie (status 200)"}},
      {"a sign-in whose failure page sets a session",
       "",
       credentialsOf("m@b", "secret-pw"),
       statusAnswer(204),
       statusAnswer(200, "Set-Cookie: tallowmer_session=renewed-8\r\n"),
       {"/login"},
       "renewed-8",
       {succeeded}},
  };
  useDeveloperMode();
  std::size_t requestsBefore = 0;
  std::vector<std::string> allLogged;
  for (const auto& c : cases) {
    answers(c.pingAnswer, c.loginAnswer);
    controller_->setSavedSession(c.saved);
    attemptAutoLogin(*controller_, site_.url(), c.credentials);
    const auto targets = targetsSeen();
    EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<std::ptrdiff_t>(requestsBefore), targets.end()),
              c.requests)
        << c.name;
    requestsBefore = targets.size();
    EXPECT_EQ(controller_->savedSession(), c.savedAfter) << c.name;
    allLogged.insert(allLogged.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(logLines(), allLogged) << c.name;
  }
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("old-"), std::string::npos) << line;
    EXPECT_EQ(line.find("renewed-"), std::string::npos) << line;
  }
}

TEST_F(AutoLoginTest, TheRequestsCarryExactlyWhatTheSiteExpects) {
  answers(statusAnswer(401), kSignedIn);
  useDeveloperMode();
  controller_->setSavedSession("saved-1");
  attemptAutoLogin(*controller_, "  " + site_.url() + "  ", credentialsOf("  member@example.test \t", " p w &=+%x "));
  const auto requests = seen_.all();
  ASSERT_EQ(requests.size(), 2u);

  const auto& validation = requests[0];
  EXPECT_EQ(validation.method(), http::verb::post);
  EXPECT_EQ(validation.target(), kPing);
  EXPECT_EQ(validation[http::field::content_length], "0");
  EXPECT_EQ(validation.body(), "");
  EXPECT_EQ(validation[http::field::cache_control], "no-store");
  EXPECT_EQ(validation["X-Quorlen-Desktop"], "1");
  EXPECT_EQ(validation[http::field::cookie], "tallowmer_session=saved-1");
  EXPECT_EQ(validation[http::field::user_agent], orvane::net::HttpClient{}.userAgent);

  const auto& signIn = requests[1];
  EXPECT_EQ(signIn.method(), http::verb::post);
  EXPECT_EQ(signIn.target(), "/login");
  EXPECT_EQ(signIn.body(), "email=member%40example.test&next=%2Fnews&password=+p+w+%26%3D%2B%25x+");
  EXPECT_EQ(signIn[http::field::content_length], std::to_string(signIn.body().size()));
  EXPECT_EQ(signIn[http::field::content_type], "application/x-www-form-urlencoded");
  EXPECT_EQ(signIn[http::field::cache_control], "no-store");
  EXPECT_EQ(signIn["X-Quorlen-Desktop"], "1");
  EXPECT_EQ(signIn.count(http::field::cookie), 0u);
  EXPECT_EQ(controller_->savedSession(), "renewed-7");
}

TEST_F(AutoLoginTest, TheUpstreamLosesItsTrailingSlashesAndKeepsItsPath) {
  struct Case {
    std::string upstream;
    std::string signInTarget;
  } cases[] = {
      {site_.url() + "/", "/login"},
      {site_.url() + "///", "/login"},
      {site_.url() + "/base//", "/base/login"},
  };
  useDeveloperMode();
  for (const auto& c : cases) {
    controller_->setSavedSession("");
    attemptAutoLogin(*controller_, c.upstream, credentialsOf("m@b", "pw"));
    EXPECT_EQ(seen_.last().target(), c.signInTarget) << c.upstream;
    EXPECT_EQ(controller_->savedSession(), "renewed-7") << c.upstream;
  }
}

TEST_F(AutoLoginTest, OutsideDeveloperModeItSignsInToTheChosenCommunityOnly) {
  // No community chosen yet: nothing to sign in to.
  attemptAutoLogin(*controller_, site_.url(), credentialsOf("m@b", "pw"));
  EXPECT_EQ(seen_.size(), 0u);

  chooseCommunity(site_.url());
  attemptAutoLogin(*controller_, "http://127.0.0.1:9", credentialsOf("m@b", "pw"));
  EXPECT_EQ(targetsSeen(), std::vector<std::string>{"/login"});
  EXPECT_EQ(controller_->savedSession(), "renewed-7");
  EXPECT_EQ(logLines(), std::vector<std::string>{"desktop auto login succeeded for tenant __default__"});
}

TEST_F(AutoLoginTest, BothRequestsGoThroughTheOutboundProxy) {
  RecordingProxy outbound(site_.port());
  ScopedEnv httpProxy("HTTP_PROXY", outbound.url());
  const std::string upstream = fmt::format("http://site.example.test:{}", site_.port());  // a name only the proxy knows
  answers(statusAnswer(403), kSignedIn);
  useDeveloperMode();
  controller_->setSavedSession("saved-2");
  attemptAutoLogin(*controller_, upstream, credentialsOf("m@b", "pw"));
  EXPECT_EQ(outbound.targets(), (std::vector<std::string>{upstream + std::string(kPing), upstream + "/login"}));
  EXPECT_EQ(targetsSeen(), (std::vector<std::string>{std::string(kPing), "/login"}));
  EXPECT_EQ(controller_->savedSession(), "renewed-7");
}

TEST_F(AutoLoginTest, AnUnreachableSiteIsLoggedWithoutTheSecrets) {
  useDeveloperMode();
  // A password in the site's address stays out of the log as well.
  const std::string unreachable = "http://member:addr-secret@127.0.0.1:9";
  controller_->setSavedSession("saved-3");
  attemptAutoLogin(*controller_, unreachable, credentialsOf("m@b", "secret-pw"));
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(
      R"(desktop session validation failed: POST "http://member:xxxxx@127.0.0.1:9/api/mobile/ping": could not connect)"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(
      R"(desktop auto login failed: POST "http://member:xxxxx@127.0.0.1:9/login": could not connect)"))
      << lines[1];
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("saved-3"), std::string::npos) << line;
  }
  EXPECT_EQ(controller_->savedSession(), "");
}

}  // namespace
}  // namespace orvane::testing
