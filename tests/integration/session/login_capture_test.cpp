// Sign-in capture through the real proxy: what the site receives of a sign-in post, when the
// credentials are handed to the store, and what the log says.
#include "session/login_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

using Credentials = std::pair<std::string, std::string>;

std::string formPost(std::string_view target, std::string_view body, std::string_view method = "POST") {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: w\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n{}",
      method, target, body.size(), body);
}

// The body in two chunks.
std::string chunkedPost(std::string_view target, std::string_view body) {
  const std::size_t half = body.size() / 2;
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: w\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      target, half, body.substr(0, half), body.size() - half, body.substr(half));
}

const std::string kSetsSession =
    "HTTP/1.1 302 Found\r\nLocation: /news\r\nSet-Cookie: tallowmer_session=fresh-session; Path=/\r\n"
    "Content-Length: 0\r\n\r\n";
const std::string kFailurePageSetsSession =
    "HTTP/1.1 200 OK\r\nSet-Cookie: tallowmer_session=anonymous-session; Path=/\r\nContent-Length: 6\r\n\r\nwrong!";
const std::string kSetsEmptySession =
    "HTTP/1.1 200 OK\r\nSet-Cookie: tallowmer_session=; Max-Age=0\r\nContent-Length: 0\r\n\r\n";

// The proxy with the credential store replaced by a recorder of what it is asked to save.
class LoginCaptureTest : public ProxyFixture {
 protected:
  LoginCaptureTest() {
    previousSaver_ = replaceLoginCredentialSaverForTests(
        [this](const appController&, std::string_view identifier, std::string_view password) -> Status {
          std::unique_lock lock(mu_);
          saved_.emplace_back(identifier, password);
          changed_.notify_all();
          changed_.wait(lock, [this] { return !holdSaves_; });
          return saveResult_;
        });
  }
  ~LoginCaptureTest() override {
    releaseSaves();
    stopProxy();
    replaceLoginCredentialSaverForTests(std::move(previousSaver_));
  }

  std::vector<Credentials> saved() {
    const std::lock_guard lock(mu_);
    return saved_;
  }
  void releaseSaves() {
    const std::lock_guard lock(mu_);
    holdSaves_ = false;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Credentials> saved_;
  Status saveResult_;
  bool holdSaves_ = false;
  LoginCredentialSaver previousSaver_;
};

TEST_F(LoginCaptureTest, SignInPostsReachTheSiteUnchangedAndAreStoredOnceTheSiteSetsASession) {
  const std::string padding = "&pad=";
  const std::string exactlyLimitPrefix = "email=big%40example.test&password=secret-big" + padding;
  const std::string exactlyLimit =
      exactlyLimitPrefix + std::string(kMaxLoginBodyBytes - exactlyLimitPrefix.size(), 'x');
  const std::string overLimit = "email=a%40b&password=secret-over" + padding + std::string(kMaxLoginBodyBytes, 'x');
  const std::string tooLarge =
      fmt::format("desktop login capture failed: sign-in body is larger than {} bytes", kMaxLoginBodyBytes);
  struct Case {
    std::string name;
    std::string request;
    std::string body;    // the body the request carries, which the site must receive as it is
    std::string answer;  // the site's answer
    std::vector<Credentials> saved;
    std::vector<std::string> log;
  } cases[] = {
      {"a sign-in that sets the session",
       formPost("/login", "email=+member%40example.test+&password=secret-1+with+spaces%21&remember=on"),
       "email=+member%40example.test+&password=secret-1+with+spaces%21&remember=on",
       kSetsSession,
       {{"member@example.test", "secret-1 with spaces!"}},
       {}},
      {"a failure page that still sets a session",
       formPost("/login", "email=a%40b&password=secret-2"),
       "email=a%40b&password=secret-2",
       kFailurePageSetsSession,
       {{"a@b", "secret-2"}},
       {}},
      {"an answer without a session",
       formPost("/login", "email=a%40b&password=secret-3"),
       "email=a%40b&password=secret-3",
       okAnswer("login page"),
       {},
       {}},
      {"an answer that empties the session",
       formPost("/login", "email=a%40b&password=secret-4"),
       "email=a%40b&password=secret-4",
       kSetsEmptySession,
       {},
       {"desktop sign out noticed for tenant __default__"}},
      {"the query plays no part",
       formPost("/login?next=%2Fnews", "password=secret-5&email=q%40b"),
       "password=secret-5&email=q%40b",
       kSetsSession,
       {{"q@b", "secret-5"}},
       {}},
      {"a chunked post",
       chunkedPost("/login", "email=c%40b&password=secret-6"),
       "email=c%40b&password=secret-6",
       kSetsSession,
       {{"c@b", "secret-6"}},
       {}},
      {"a body of exactly the limit",
       formPost("/login", exactlyLimit),
       exactlyLimit,
       kSetsSession,
       {{"big@example.test", "secret-big"}},
       {}},
      {"a GET",
       formPost("/login", "email=a%40b&password=secret-7", "GET"),
       "email=a%40b&password=secret-7",
       kSetsSession,
       {},
       {}},
      {"a trailing slash",
       formPost("/login/", "email=a%40b&password=secret-8"),
       "email=a%40b&password=secret-8",
       kSetsSession,
       {},
       {}},
      {"another letter case",
       formPost("/Login", "email=a%40b&password=secret-9"),
       "email=a%40b&password=secret-9",
       kSetsSession,
       {},
       {}},
      {"an empty password", formPost("/login", "email=a%40b&password="), "email=a%40b&password=", kSetsSession, {}, {}},
      {"an email of spaces only",
       formPost("/login", "email=+%20+&password=secret-10"),
       "email=+%20+&password=secret-10",
       kSetsSession,
       {},
       {}},
      {"a semicolon in the body",
       formPost("/login", "email=a%40b&password=secret-11;x=1"),
       "email=a%40b&password=secret-11;x=1",
       kSetsSession,
       {},
       {"desktop login capture failed: could not parse the sign-in form: invalid semicolon separator in query"}},
      {"a bad escape",
       formPost("/login", "email=a%40b&password=secret-12%zz"),
       "email=a%40b&password=secret-12%zz",
       kSetsSession,
       {},
       {"desktop login capture failed: could not parse the sign-in form: invalid URL escape"}},
      {"a body over the limit", formPost("/login", overLimit), overLimit, kSetsSession, {}, {tooLarge}},
      {"a chunked body over the limit", chunkedPost("/login", overLimit), overLimit, kSetsSession, {}, {tooLarge}},
  };
  std::mutex answerMu;
  std::string answer;
  RequestLog seen;
  TestSite site(recordingSite(seen, [&](const auto&) {
    const std::lock_guard lock(answerMu);
    return answer;
  }));
  chooseCommunity(site.url());
  startProxy();

  std::vector<Credentials> allSaved;
  std::vector<std::string> allLogged;
  for (const auto& c : cases) {
    {
      const std::lock_guard lock(answerMu);
      answer = c.answer;
    }
    TestClient client(port_);
    const auto reply = client.request(c.request);
    ASSERT_TRUE(reply) << c.name << ": " << client.error.message();
    const auto forwarded = seen.last();
    EXPECT_TRUE(forwarded.body() == c.body) << c.name;
    if (forwarded.has_content_length()) {
      EXPECT_EQ(forwarded[http::field::content_length], std::to_string(c.body.size())) << c.name;
    } else {
      EXPECT_TRUE(forwarded.chunked()) << c.name;
    }
    allSaved.insert(allSaved.end(), c.saved.begin(), c.saved.end());
    EXPECT_EQ(saved(), allSaved) << c.name;  // the save is done before the answer reaches the window
    if (!c.saved.empty()) {
      allLogged.push_back("desktop sign in captured and stored for tenant __default__");
    }
    allLogged.insert(allLogged.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(logLines(), allLogged) << c.name;
  }
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
    EXPECT_EQ(line.find("%zz"), std::string::npos) << line;
    EXPECT_EQ(line.find("-session"), std::string::npos) << line;
  }
}

TEST_F(LoginCaptureTest, AFailedSaveIsLoggedAndTheAnswerStillReachesTheWindow) {
  saveResult_ = fail(makeError("the keyring is locked"));
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto&) { return kSetsSession; }));
  chooseCommunity(site.url());
  startProxy();
  TestClient client(port_);
  const auto reply = client.request(formPost("/login", "email=a%40b&password=secret-1"));
  ASSERT_TRUE(reply) << client.error.message();
  EXPECT_EQ(reply->result_int(), 302u);
  EXPECT_EQ(saved(), (std::vector<Credentials>{{"a@b", "secret-1"}}));
  EXPECT_EQ(logLines(), std::vector<std::string>{"desktop credential save failed: the keyring is locked"});
}

// Saves held up (a keyring prompt nobody answers) hold back their own answers, never another
// request's: the store runs on the blocking pool, not on the proxy's I/O threads.
TEST_F(LoginCaptureTest, SavesThatHangHoldUpNoOtherRequest) {
  constexpr int kSignIns = 4;  // enough to hold every I/O thread, were the saves made on them
  holdSaves_ = true;
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const http::request<http::string_body>& request) {
    return request.target() == "/login" ? kSetsSession : okAnswer("other page");
  }));
  chooseCommunity(site.url());
  startProxy();

  std::vector<std::unique_ptr<TestClient>> signIns;
  for (int i = 0; i < kSignIns; ++i) {
    signIns.push_back(std::make_unique<TestClient>(port_));
    signIns.back()->send(formPost("/login", fmt::format("email=m{}%40b&password=secret-{}", i, i)));
  }
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !saved_.empty(); }));
  }
  TestClient other(port_);
  const auto answer = other.request(getRequest("/other"));
  ASSERT_TRUE(answer) << other.error.message();
  EXPECT_EQ(answer->body(), "other page");

  releaseSaves();
  for (auto& signIn : signIns) {
    const auto reply = signIn->read();
    ASSERT_TRUE(reply) << signIn->error.message();
    EXPECT_EQ(reply->result_int(), 302u);
  }
  EXPECT_EQ(saved().size(), static_cast<std::size_t>(kSignIns));
}

}  // namespace
}  // namespace orvane::testing
