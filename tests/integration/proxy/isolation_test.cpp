// Communities kept apart by the real proxy: each community on its own loopback origin, its
// requests and whatever their answers cause filed under it, the session kept by the proxy
// alone, and no way from one origin of the proxy into another. Two communities, main
// (www.example.test) and acme (acme.example.test), each a site of its own with its own log,
// reached through a loopback outbound proxy that hands each request to the site it names.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "proxy/community_ports.h"
#include "session/credentials.h"
#include "session/login_capture.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

using Request = http::request<http::string_body>;
using Respond = std::function<std::string(const Request&)>;

// A site's answer that sets the session cookie to what follows "/login/" in the path, else "ok".
std::string signInOrOk(const Request& request) {
  const std::string target(request.target());
  const auto at = target.find("/login/");
  if (at != std::string::npos) {
    return "HTTP/1.1 200 OK\r\nSet-Cookie: tallowmer_session=" + target.substr(at + 7) +
           "; Path=/; HttpOnly\r\nSet-Cookie: theme=dark\r\nContent-Length: 2\r\n\r\nok";
  }
  return okAnswer();
}

// The Cookie lines of a request.
std::vector<std::string> cookieLines(const Request& request) {
  std::vector<std::string> lines;
  for (auto [it, end] = request.base().equal_range(http::field::cookie); it != end; ++it) {
    lines.emplace_back(it->value());
  }
  return lines;
}

bool carriesSession(const Request& request, std::string_view session) {
  return std::ranges::any_of(cookieLines(request), [session](const std::string& line) {
    return line.find("tallowmer_session=" + std::string(session)) != std::string::npos;
  });
}

std::vector<std::string> setCookieLines(const http::response<http::string_body>& answer) {
  std::vector<std::string> lines;
  for (auto [it, end] = answer.base().equal_range(http::field::set_cookie); it != end; ++it) {
    lines.emplace_back(it->value());
  }
  return lines;
}

int portOf(std::string_view address) { return std::stoi(std::string(address.substr(address.rfind(':') + 1))); }

class IsolationTest : public ProxyFixture {
 protected:
  IsolationTest() {
    sites_ = std::make_unique<TestSite>([this](SiteConnection& c) {
      while (auto request = c.readRequest()) {
        // The outbound proxy gets the absolute form: the host names the site.
        const std::string host(request->base()[http::field::host]);
        Respond respond;
        {
          const std::lock_guard lock(mu_);
          respond = responders_.contains(host) ? responders_[host] : Respond(signInOrOk);
        }
        const std::string answer = respond(*request);
        (host == kAcmeHost ? acmeSeen_ : mainSeen_).add(std::move(*request));
        c.write(answer);
      }
    });
    outbound_.emplace("HTTP_PROXY", sites_->url());
    publicBase_.emplace("ORVANE_PUBLIC_BASE_URL", std::string("http://") + kMainHost);
    (void)controller_->updateTenantSelection("");
  }

  void respondAs(const std::string& host, Respond respond) {
    const std::lock_guard lock(mu_);
    responders_[host] = std::move(respond);
  }

  // The port of a community's own origin, opened on first use.
  int originPort(std::string_view tenantKey) {
    auto origin = proxy_->communityOrigin(tenantKey);
    EXPECT_TRUE(origin) << origin.error().message;
    return origin ? portOf(*origin) : 0;
  }

  static constexpr const char* kMainHost = "www.example.test";
  static constexpr const char* kAcmeHost = "acme.example.test";

  ScopedEnv baseDomain_{"ORVANE_TENANT_BASE_DOMAIN", "example.test"};
  std::optional<ScopedEnv> outbound_;
  std::mutex mu_;
  std::map<std::string, Respond> responders_;
  RequestLog mainSeen_;
  RequestLog acmeSeen_;
  std::unique_ptr<TestSite> sites_;
};

TEST_F(IsolationTest, EachOriginForwardsOnlyToItsCommunityWithItsOwnSession) {
  startProxy();
  const int mainPort = originPort("__default__");
  const int acmePort = originPort("acme");
  ASSERT_NE(mainPort, acmePort);
  ASSERT_NE(mainPort, port_);
  EXPECT_EQ(originPort("acme"), acmePort) << "an origin is opened once";

  TestClient main(mainPort);
  auto signedIn = main.request(getRequest("/login/main-session"));
  ASSERT_TRUE(signedIn) << main.error.message();
  // The session stays with the proxy; the window gets the site's other cookies.
  EXPECT_EQ(setCookieLines(*signedIn), std::vector<std::string>{"theme=dark"});
  EXPECT_EQ(controller_->savedSessionFor(""), "main-session");

  // The member switches to acme, which has no session yet. Its site never sees main's, not
  // even when a page planted main's session in the window's cookies.
  (void)controller_->updateTenantSelection("acme");
  TestClient acme(acmePort);
  ASSERT_TRUE(acme.request(getRequest("/", "Cookie: a=1; tallowmer_session=main-session\r\n")));
  ASSERT_EQ(acmeSeen_.size(), 1u);
  EXPECT_EQ(cookieLines(acmeSeen_.last()), std::vector<std::string>{"a=1"});

  // acme's first sign-in: its own session from then on, main's nowhere.
  auto acmeSignedIn = acme.request(getRequest("/login/acme-session"));
  ASSERT_TRUE(acmeSignedIn) << acme.error.message();
  EXPECT_EQ(setCookieLines(*acmeSignedIn), std::vector<std::string>{"theme=dark"});
  ASSERT_TRUE(acme.request(getRequest("/after")));
  EXPECT_EQ(cookieLines(acmeSeen_.last()), std::vector<std::string>{"tallowmer_session=acme-session"});
  for (const auto& request : acmeSeen_.all()) {
    EXPECT_FALSE(carriesSession(request, "main-session")) << request.target();
  }

  // main's origin still goes to main with main's session, whichever community is current.
  ASSERT_TRUE(main.request(getRequest("/still-main")));
  EXPECT_EQ(mainSeen_.last().target(), "http://www.example.test/still-main");
  EXPECT_EQ(cookieLines(mainSeen_.last()), std::vector<std::string>{"tallowmer_session=main-session"});
  for (const auto& request : mainSeen_.all()) {
    EXPECT_FALSE(carriesSession(request, "acme-session")) << request.target();
  }
  EXPECT_EQ(controller_->savedSessionFor(""), "main-session");
  EXPECT_EQ(controller_->savedSessionFor("acme"), "acme-session");

  // The proxy address follows the current community, as the heartbeat and raw clients need.
  TestClient proxyAddress(port_);
  ASSERT_TRUE(proxyAddress.request(getRequest("/on-the-proxy-address")));
  EXPECT_EQ(acmeSeen_.last().target(), "http://acme.example.test/on-the-proxy-address");
}

// Developer mode sends every community to the one local server, each origin with its own
// community's session.
TEST_F(IsolationTest, InDeveloperModeEachOriginCarriesItsOwnCommunitysSession) {
  RequestLog seen;
  TestSite local(recordingSite(seen, signInOrOk));
  useDeveloperMode();
  startProxy(local.url());
  TestClient main(originPort("__default__"));
  TestClient acme(originPort("acme"));
  ASSERT_TRUE(main.request(getRequest("/login/main-session")));
  ASSERT_TRUE(acme.request(getRequest("/first")));
  EXPECT_TRUE(cookieLines(seen.last()).empty());
  ASSERT_TRUE(acme.request(getRequest("/login/acme-session")));
  ASSERT_TRUE(main.request(getRequest("/x")));
  EXPECT_EQ(cookieLines(seen.last()), std::vector<std::string>{"tallowmer_session=main-session"});
  ASSERT_TRUE(acme.request(getRequest("/x")));
  EXPECT_EQ(cookieLines(seen.last()), std::vector<std::string>{"tallowmer_session=acme-session"});
}

// A sign-in to main whose answer comes only after the member has switched to acme: the renewed
// session is main's, and so are the credentials. Both on main's own origin and on the proxy
// address, where a request is bound to the community current when it started.
TEST_F(IsolationTest, AnAnswerReleasedAfterASwitchIsFiledUnderTheCommunityItWasSentTo) {
  HoldGate signInAnswer;
  std::mutex mu;
  std::vector<std::string> credentialKeys;
  struct RestoreSaver {
    LoginCredentialSaver previous;
    ~RestoreSaver() { replaceLoginCredentialSaverForTests(std::move(previous)); }
  } restoreSaver{replaceLoginCredentialSaverForTests(
      [&](const appController& community, std::string_view, std::string_view) -> Status {
        const std::lock_guard lock(mu);
        credentialKeys.push_back(credentialTenantKey(community));
        return {};
      })};
  respondAs(kMainHost, [&](const Request& request) {
    if (request.target().ends_with("/login")) {
      signInAnswer.pass();
      return std::string(
          "HTTP/1.1 303 See Other\r\nLocation: /news\r\nSet-Cookie: tallowmer_session=main-renewed\r\n"
          "Content-Length: 0\r\n\r\n");
    }
    return okAnswer();
  });
  startProxy();
  const std::string form = "email=member%40example.org&password=secret-one";
  const std::string post =
      "POST /login HTTP/1.1\r\nHost: w\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;

  for (const int port : {originPort("__default__"), port_}) {
    SCOPED_TRACE(port == port_ ? "the proxy address" : "main's origin");
    (void)controller_->updateTenantSelection("");
    controller_->setSavedSessionFor("", "");
    signInAnswer.reset();
    {
      const std::lock_guard lock(mu);
      credentialKeys.clear();
    }
    TestClient client(port);
    client.send(post);
    ASSERT_TRUE(signInAnswer.awaitArrival());
    (void)controller_->updateTenantSelection("acme");
    signInAnswer.release();
    auto answer = client.read();
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), 303u);
    EXPECT_EQ(controller_->savedSessionFor(""), "main-renewed");
    EXPECT_EQ(controller_->savedSessionFor("acme"), "");
    const std::lock_guard lock(mu);
    EXPECT_EQ(credentialKeys, std::vector<std::string>{"__default__"});
  }
  stopProxy();  // before the gate and the recorder go
}

// A page of one origin of the proxy cannot read or change another: the guard compares each
// request with the origin of the listener it came in on. A top-level navigation reads nothing
// back, so it stays allowed.
TEST_F(IsolationTest, RequestsFromOneProxyOriginToAnotherAreRefused) {
  startProxy();
  const int mainPort = originPort("__default__");
  const int acmePort = originPort("acme");
  const std::string mainOrigin = "Origin: http://127.0.0.1:" + std::to_string(mainPort) + "\r\n";
  const std::string acmeOrigin = "Origin: http://127.0.0.1:" + std::to_string(acmePort) + "\r\n";
  const std::string fetch = "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";
  const std::string navigate = "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  const std::string choose = "community=acme&return_to=%2F";
  const std::string postChoice =
      "POST /__desktop/tenant HTTP/1.1\r\nHost: w\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(choose.size()) + "\r\n";
  struct Case {
    std::string name;
    int port;
    std::string request;
    unsigned status;
  } cases[] = {
      {"acme reads main's page", mainPort, getRequest("/private", acmeOrigin + fetch), 403},
      {"acme posts to main without fetch metadata", mainPort,
       "POST /x HTTP/1.1\r\nHost: w\r\n" + acmeOrigin + "Content-Length: 0\r\n\r\n", 403},
      {"main reads acme's page", acmePort, getRequest("/private", mainOrigin + fetch), 403},
      {"acme opens a socket on main", mainPort,
       "GET /socket HTTP/1.1\r\nHost: w\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + acmeOrigin + "\r\n", 403},
      {"acme reads the selection page", port_, getRequest("/__desktop/tenant", acmeOrigin + fetch), 403},
      {"acme chooses a community", port_, postChoice + acmeOrigin + fetch + "\r\n" + choose, 403},
      {"acme chooses a community without fetch metadata", port_, postChoice + acmeOrigin + "\r\n" + choose, 403},
      {"acme navigates the window to main", mainPort, getRequest("/news", acmeOrigin + navigate), 200},
      {"main's own page", mainPort, getRequest("/own", mainOrigin + "Sec-Fetch-Site: same-origin\r\n"), 200},
  };
  for (const auto& c : cases) {
    TestClient client(c.port);
    auto answer = client.request(c.request);
    ASSERT_TRUE(answer) << c.name << ": " << client.error.message();
    EXPECT_EQ(answer->result_int(), c.status) << c.name;
  }
  EXPECT_EQ(controller_->currentTenantSlug(), "");
  std::vector<std::string> reached;
  for (const auto& request : mainSeen_.all()) {
    reached.emplace_back(request.target());
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"http://www.example.test/news", "http://www.example.test/own"}));
  EXPECT_EQ(acmeSeen_.size(), 0u);
}

// On a community's origin the app's own paths are not served and never forwarded: the
// "Change community" entry's navigation goes on to the selection page on the proxy address.
TEST_F(IsolationTest, TheLocalRoutesAreUnreachableFromACommunitysOrigin) {
  startProxy();
  const int acmePort = originPort("acme");
  const std::string navigate =
      "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  const std::string proxyAddress = "http://127.0.0.1:" + std::to_string(port_);
  const std::string choose = "community=acme&return_to=%2F";
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string location;  // "" when none
  } cases[] = {
      {"the Change community entry", getRequest("/__desktop/tenant?settings=1&return_to=%2Fchat", navigate), 303,
       proxyAddress + "/__desktop/tenant?settings=1&return_to=%2Fchat"},
      {"a navigation from an engine without fetch metadata", getRequest("/__desktop/tenant"), 303,
       proxyAddress + "/__desktop/tenant"},
      {"a script reading the page",
       getRequest("/__desktop/tenant", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"), 404, ""},
      {"a framed page", getRequest("/__desktop/tenant", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n"), 404,
       ""},
      {"a script choosing a community",
       "POST /__desktop/tenant HTTP/1.1\r\nHost: w\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: " +
           std::to_string(choose.size()) + "\r\n\r\n" + choose,
       404, ""},
      {"the window's own clear action", getRequest("/__desktop/clear-site-data", navigate), 404, ""},
      {"another local path", getRequest("/__desktop/other"), 404, ""},
      {"an escaped local path", getRequest("/%5F%5Fdesktop/tenant", navigate), 303,
       proxyAddress + "/%5F%5Fdesktop/tenant"},
  };
  for (const auto& c : cases) {
    TestClient client(acmePort);
    auto answer = client.request(c.request);
    ASSERT_TRUE(answer) << c.name << ": " << client.error.message();
    EXPECT_EQ(answer->result_int(), c.status) << c.name;
    EXPECT_EQ(std::string((*answer)[http::field::location]), c.location) << c.name;
  }
  EXPECT_EQ(controller_->currentTenantSlug(), "");
  EXPECT_EQ(acmeSeen_.size(), 0u);
  EXPECT_EQ(mainSeen_.size(), 0u);
}

// A community that stored cookies past the header limit cannot lock the member out: its
// origin explains and offers to clear its site data, and the proxy address still answers the
// selection page.
TEST_F(IsolationTest, RequestsOverTheHeaderLimitGetAWayOut) {
  startProxy();
  const int acmePort = originPort("acme");
  std::string flood = "Cookie: ";
  for (int i = 0; i < 300; ++i) {
    flood += "c" + std::to_string(i) + "=" + std::string(4000, 'x') + "; ";
  }
  flood += "end=1\r\n";

  TestClient acme(acmePort);
  auto page = acme.request(getRequest("/", flood));
  ASSERT_TRUE(page) << acme.error.message();
  EXPECT_EQ(page->result_int(), 431u);
  EXPECT_EQ((*page)[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page->body().find("Acme has stored more cookies"), std::string::npos) << page->body();
  EXPECT_NE(page->body().find("href=\"/__desktop/clear-site-data\""), std::string::npos) << page->body();
  EXPECT_NE(page->body().find("href=\"http://127.0.0.1:" + std::to_string(port_) + "/__desktop/tenant?settings=1\""),
            std::string::npos)
      << page->body();
  EXPECT_TRUE(acme.closedByProxy());

  TestClient proxyAddress(port_);
  auto selection = proxyAddress.request(getRequest("/__desktop/tenant", flood));
  ASSERT_TRUE(selection) << proxyAddress.error.message();
  EXPECT_EQ(selection->result_int(), 431u);
  EXPECT_NE(selection->body().find("Choose your community"), std::string::npos);
  EXPECT_EQ(acmeSeen_.size(), 0u);
}

// A community keeps its origin's port from one start to the next when the port is free, so
// that the site data the window keeps for that origin is found again.
TEST_F(IsolationTest, ACommunityKeepsItsPortAcrossStarts) {
  const std::string portsPath = dir_ / ("config/orvane/" + std::string(kCommunityPortsFileName));
  std::filesystem::create_directories(dir_ / "config/orvane");
  auto options = desktopProxyOptionsFromEnvironment("http://127.0.0.1:9");
  options.communityPortsPath = portsPath;
  startProxy(options);
  const int acmePort = originPort("acme");
  const int mainPort = originPort("__default__");
  stopProxy();
  struct stat info {};
  ASSERT_EQ(::stat(portsPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  startProxy(options);
  EXPECT_EQ(originPort("acme"), acmePort);
  EXPECT_EQ(originPort("__default__"), mainPort);
  stopProxy();

  // A port taken by another program meanwhile: another one, remembered from then on.
  TestSite squatter([](SiteConnection&) {});
  CommunityPorts taken = readCommunityPorts(portsPath, controller_->baseDomain);
  taken["acme"] = static_cast<std::uint16_t>(squatter.port());
  ASSERT_TRUE(writeCommunityPorts(portsPath, taken));
  startProxy(options);
  const int moved = originPort("acme");
  EXPECT_NE(moved, squatter.port());
  EXPECT_EQ(readCommunityPorts(portsPath, controller_->baseDomain).at("acme"), moved);
  EXPECT_EQ(readCommunityPorts(portsPath, controller_->baseDomain).at("__default__"), mainPort);
}

}  // namespace
}  // namespace orvane::testing
