// The session cookie through the real proxy: what the site receives, and what the settings
// file holds after the site's answers.
#include "session/session_cookie.h"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

class SessionTest : public ProxyFixture {
 protected:
  [[nodiscard]] std::string settingsFile() const {
    std::ifstream in(dir_ / "config/orvane/chat.settings");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The Cookie header lines of a request, in order.
  static std::vector<std::string> cookieLines(const http::request<http::string_body>& request) {
    std::vector<std::string> lines;
    for (const auto& field : request.base()) {
      if (field.name() == http::field::cookie) {
        lines.emplace_back(field.value());
      }
    }
    return lines;
  }
};

TEST_F(SessionTest, ForwardedRequestsCarryTheSavedSession) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto&) { return okAnswer(); }));
  chooseCommunity(site.url());
  startProxy();
  struct Case {
    std::string saved;  // "" for none
    std::vector<std::string> sent;
    std::vector<std::string> forwarded;
  } cases[] = {
      {"new", {"a=1; tallowmer_session=old; b=2"}, {"a=1; tallowmer_session=new; b=2"}},
      {"z", {"tallowmer_session=x; a=1; tallowmer_session=y"}, {"tallowmer_session=z; a=1"}},
      // The window never holds the real session, so a session cookie it sends was planted by a
      // page: it never goes on, even when it equals the saved one or nothing is saved.
      {"z", {"tallowmer_session=z; tallowmer_session=y"}, {"tallowmer_session=z"}},
      {"v", {"a=1", "b=2"}, {"a=1; b=2; tallowmer_session=v"}},
      {"v", {"Tallowmer_Session=x"}, {"Tallowmer_Session=x; tallowmer_session=v"}},
      {"v", {}, {"tallowmer_session=v"}},
      {"v", {"a= 1 ;flag"}, {"a=1; flag=; tallowmer_session=v"}},
      {"", {"tallowmer_session=stale"}, {}},
      {"", {"a=1; tallowmer_session=stale", "b=2"}, {"a=1; b=2"}},
      {"", {"tallowmer_session=\"bad\\\"; a=1"}, {"a=1"}},
      // Quoted values lose their quotes; pieces the rules reject are dropped from a rebuilt
      // header and kept when no rebuild is needed.
      {"v", {"q=\"x y\"; tallowmer_session=old"}, {"q=x y; tallowmer_session=v"}},
      {"v", {"tallowmer_session=\"v\"; q=\"x\""}, {"tallowmer_session=v; q=x"}},
      {"v", {"a=b\\c; s=a\"b; tallowmer_session=old"}, {"tallowmer_session=v"}},
      {"v", {"n=caf\xc3\xa9; a=1"}, {"a=1; tallowmer_session=v"}},
      {"v", {"n=caf\xc3\xa9; tallowmer_session=v"}, {"tallowmer_session=v"}},
      {"", {"n=caf\xc3\xa9; a=1"}, {"n=caf\xc3\xa9; a=1"}},
  };
  TestClient client(port_);
  for (const auto& c : cases) {
    controller_->setSavedSession(c.saved);
    std::string headers;
    for (const auto& line : c.sent) {
      headers += "Cookie: " + line + "\r\n";
    }
    const auto answer = client.request(getRequest("/page", headers));
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(cookieLines(seen.last()), c.forwarded)
        << "saved " << c.saved << ", sent " << (c.sent.empty() ? "(none)" : c.sent.front());
  }
}

TEST_F(SessionTest, SetCookieAnswersUpdateTheSavedSession) {
  std::mutex mu;
  std::string setCookies;  // the Set-Cookie lines of the next answer
  RequestLog seen;
  TestSite site(recordingSite(seen, [&](const auto&) {
    const std::lock_guard lock(mu);
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + setCookies + "\r\nok";
  }));
  chooseCommunity(site.url());
  startProxy();
  struct Case {
    std::string name;
    std::string setCookies;
    std::string saved;                     // after the answer; "" when the community has none
    std::vector<std::string> reachWindow;  // the Set-Cookie lines the window gets
  } cases[] = {
      {"expired and empty removes", "Set-Cookie: tallowmer_session=; Path=/; Max-Age=0\r\n", "", {}},
      {"past expiry still stores",
       "Set-Cookie: tallowmer_session=v1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/\r\n",
       "v1",
       {}},
      {"the first of two lines decides",
       "Set-Cookie: tallowmer_session=; Path=/\r\nSet-Cookie: a=1\r\nSet-Cookie: tallowmer_session=v2; Path=/\r\n",
       "",
       {"a=1"}},
      {"quoted with inner spaces",
       "Set-Cookie: tallowmer_session=\"  spaced value  \"; Path=/\r\n",
       "spaced value",
       {}},
      {"a rejected line changes nothing", "Set-Cookie: tallowmer_session=a\\b; Path=/\r\n", "old", {}},
      {"a case-different name changes nothing", "Set-Cookie: Tallowmer_Session=x\r\n", "old", {"Tallowmer_Session=x"}},
      {"no session cookie changes nothing", "Set-Cookie: other=1\r\n", "old", {"other=1"}},
  };
  TestClient client(port_);
  for (const auto& c : cases) {
    controller_->setSavedSession("old");
    {
      const std::lock_guard lock(mu);
      setCookies = c.setCookies;
    }
    const auto answer = client.request(getRequest("/"));
    ASSERT_TRUE(answer) << c.name << ": " << client.error.message();
    // The save is done before the answer reaches the window.
    EXPECT_EQ(controller_->savedSession(), c.saved) << c.name;
    const std::string file = settingsFile();
    if (c.saved.empty()) {
      EXPECT_EQ(file.find("tenant_sessions"), std::string::npos) << c.name << "\n" << file;
      EXPECT_NE(file.find("\"remember_login\": false"), std::string::npos) << c.name << "\n" << file;
    } else {
      EXPECT_NE(file.find("\"__default__\": \"" + c.saved + "\""), std::string::npos) << c.name << "\n" << file;
    }
    // The window gets the site's other Set-Cookie lines as they were, and never the session.
    std::vector<std::string> reached;
    for (auto [it, end] = answer->base().equal_range(http::field::set_cookie); it != end; ++it) {
      reached.emplace_back(it->value());
    }
    EXPECT_EQ(reached, c.reachWindow) << c.name;
  }
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("spaced value"), std::string::npos) << line;
    EXPECT_EQ(line.find("v1"), std::string::npos) << line;
  }
}

TEST_F(SessionTest, RedirectAndProtocolSwitchAnswersSaveTheirSession) {
  RequestLog seen;
  TestSite site([&](SiteConnection& c) {
    while (auto request = c.readRequest()) {
      const std::string target(request->target());
      seen.add(std::move(*request));
      if (target == "/login") {
        c.write(
            "HTTP/1.1 303 See Other\r\nLocation: https://elsewhere.example/home\r\n"
            "Set-Cookie: tallowmer_session=from-redirect; Path=/\r\nContent-Length: 0\r\n\r\n");
      } else {
        c.write(
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Set-Cookie: tallowmer_session=from-switch\r\n\r\n");
        return;
      }
    }
  });
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);
  const auto redirect = client.request("POST /login HTTP/1.1\r\nHost: w\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(redirect) << client.error.message();
  EXPECT_EQ(redirect->result_int(), 303u);
  EXPECT_EQ((*redirect)[http::field::location], "http://127.0.0.1:" + std::to_string(port_) + "/home");
  EXPECT_EQ(controller_->savedSession(), "from-redirect");

  TestClient socketClient(port_);
  socketClient.send(
      "GET /socket HTTP/1.1\r\nHost: w\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Cookie: tallowmer_session=from-redirect\r\n\r\n");
  http::response_parser<http::empty_body> parser;
  http::read_header(socketClient.socket(), socketClient.buffer(), parser, socketClient.error);
  ASSERT_FALSE(socketClient.error) << socketClient.error.message();
  EXPECT_EQ(parser.get().result_int(), 101u);
  EXPECT_EQ(controller_->savedSession(), "from-switch");
  EXPECT_NE(settingsFile().find("\"from-switch\""), std::string::npos);
}

TEST_F(SessionTest, EachCommunityKeepsItsOwnSession) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const http::request<http::string_body>& request) {
    const std::string target(request.target());
    if (target.starts_with("/login/")) {
      return "HTTP/1.1 204 No Content\r\nSet-Cookie: tallowmer_session=" + target.substr(7) + "\r\n\r\n";
    }
    return okAnswer();
  }));
  // Developer mode sends every community to the one site, which is enough to tell the
  // sessions apart.
  useDeveloperMode();
  startProxy(site.url());
  TestClient client(port_);
  const auto cookieSeenFor = [&](const std::string& path) {
    const auto answer = client.request(getRequest(path));
    EXPECT_TRUE(answer) << client.error.message();
    const auto lines = cookieLines(seen.last());
    return lines.empty() ? std::string("(none)") : lines.front();
  };

  (void)controller_->updateTenantSelection("");
  ASSERT_TRUE(client.request(getRequest("/login/main-session")));
  (void)controller_->updateTenantSelection("acme");
  EXPECT_EQ(cookieSeenFor("/"), "(none)");
  ASSERT_TRUE(client.request(getRequest("/login/acme-session")));
  EXPECT_EQ(cookieSeenFor("/"), "tallowmer_session=acme-session");
  (void)controller_->updateTenantSelection("www");
  EXPECT_EQ(cookieSeenFor("/"), "tallowmer_session=main-session");

  const std::string file = settingsFile();
  EXPECT_NE(file.find("\"__default__\": \"main-session\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"acme\": \"acme-session\""), std::string::npos) << file;
}

// A save held up on the disk keeps its own answer back but no one else's.
TEST_F(SessionTest, ASlowSaveDelaysOnlyItsOwnAnswer) {
  std::mutex mu;
  std::condition_variable changed;
  bool saveStarted = false;
  bool releaseSave = false;
  bool releaseHeld = false;
  bool heldArrived = false;
  int signInsArrived = 0;
  constexpr int kSignIns = 4;  // enough to hold every I/O thread, were the saves made on them
  TestSite site([&](SiteConnection& c) {
    while (auto request = c.readRequest()) {
      const std::string target(request->target());
      if (target == "/held") {
        std::unique_lock lock(mu);
        heldArrived = true;
        changed.notify_all();
        changed.wait(lock, [&] { return releaseHeld; });
      }
      if (target.starts_with("/sign-in")) {
        // Every sign-in has passed the proxy's request steps (which read the saved session)
        // before the first save takes the settings lock.
        std::unique_lock lock(mu);
        ++signInsArrived;
        changed.notify_all();
        changed.wait(lock, [&] { return signInsArrived == kSignIns; });
        lock.unlock();
        c.write("HTTP/1.1 200 OK\r\nSet-Cookie: tallowmer_session=" + target.substr(9) +
                "\r\nContent-Length: 2\r\n\r\nok");
      } else {
        c.write(okAnswer(target));
      }
    }
  });
  controller_->beforeSessionSaveForTests = [&] {
    std::unique_lock lock(mu);
    saveStarted = true;
    changed.notify_all();
    changed.wait(lock, [&] { return releaseSave; });
  };
  // Whatever happens, nothing stays parked when the test ends.
  struct OnExit {
    std::function<void()> release;
    ~OnExit() { release(); }
  } onExit{[&] {
    const std::lock_guard lock(mu);
    releaseSave = releaseHeld = true;
    signInsArrived = kSignIns;
    changed.notify_all();
  }};
  chooseCommunity(site.url());
  startProxy();

  // Already past its request steps and waiting for the site.
  TestClient held(port_);
  held.send(getRequest("/held"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return heldArrived; }));
  }
  std::vector<std::unique_ptr<TestClient>> signIns;
  for (int i = 0; i < kSignIns; ++i) {
    signIns.push_back(std::make_unique<TestClient>(port_));
    signIns.back()->send(getRequest("/sign-in/s" + std::to_string(i)));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return saveStarted; }));
    releaseHeld = true;
    changed.notify_all();
  }
  const auto answer = held.read();
  ASSERT_TRUE(answer) << held.error.message();
  EXPECT_EQ(answer->body(), "/held");
  // A request that starts while the save is held meets no wait either: the record is read
  // while the file is being written.
  TestClient fresh(port_);
  const auto freshAnswer = fresh.request(getRequest("/fresh"));
  ASSERT_TRUE(freshAnswer) << fresh.error.message();
  EXPECT_EQ(freshAnswer->body(), "/fresh");
  {
    const std::lock_guard lock(mu);
    releaseSave = true;
    changed.notify_all();
  }
  for (auto& signIn : signIns) {
    const auto signedIn = signIn->read();
    ASSERT_TRUE(signedIn) << signIn->error.message();
    EXPECT_EQ(signedIn->result_int(), 200u);
  }
  EXPECT_NE(settingsFile().find("\"__default__\": \"s"), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
