/*
 * End-to-end tests of the desktop proxy: which requests it answers itself, which it forwards and
 * in what form, and how it behaves when a site, its listener or a shutdown cuts in. A TestClient
 * sends raw requests to port_, the proxy passes them to a TestSite on loopback, and the test
 * compares the answer, the recorded requests and the log lines. Mode, environment and hooks are
 * set up before startProxy, while the community may also change while the proxy runs. Several
 * tests reuse one client connection on purpose, so that bytes left over from one exchange would
 * spoil the next.
 */
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "proxy/server.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// For tests that care about what was forwarded rather than what came back. The requests are read
// from the inherited seen_, and the site's port from site_.
class ProxyServerTest : public SiteBehindProxyFixture {
 protected:
  // The proxy in front of a site that answers every request with "ok".
  void startBehindOkSite() {
    startBehind([](const auto&) { return okAnswer(); });
  }
};

// None of `names` reached the site.
void expectNoneOf(const http::request<http::string_body>& seen, std::initializer_list<const char*> names) {
  for (const auto* name : names) {
    // Counts the fields instead of comparing values, so a header forwarded with an empty value
    // fails too.
    EXPECT_EQ(seen.count(name), 0u) << name;
  }
}

// Keeps the order of the lines and returns an empty list when nothing matches, which lets a test
// check that a kind of message is absent.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) {
      out.push_back(line);
    }
  }
  return out;
}

TEST_F(ProxyServerTest, SendsEveryRequestToTheSelectionPageUntilACommunityIsChosen) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto&) { return okAnswer(); }));
  // Both the public address and the upstream lead to the recording site, so a request that slipped
  // past the selection page would show up in seen.
  publicBase_.emplace("ORVANE_PUBLIC_BASE_URL", site.url());
  startProxy(site.url());

  struct Case {
    std::string request, location;
    // Whether the redirect carries a small HTML link as its body. The GETs get one; the POST gets
    // neither a body nor a content type.
    bool linkBody;
  } cases[] = {
      {getRequest("/"), "/__desktop/tenant?return_to=%2F", true},
      {getRequest("/chat?room=1"), "/__desktop/tenant?return_to=%2Fchat%3Froom%3D1", true},
      {"POST /chat?room=1 HTTP/1.1\r\nHost: w\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 7\r\n\r\nmsg=abc",
       "/__desktop/tenant?return_to=%2Fchat%3Froom%3D1", false},
  };
  TestClient client(port_);  // one connection for all: the POST's body must not spoil the next request
  for (const auto& c : cases) {
    auto answer = client.request(c.request);
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), 303u);
    // The original path and query travel as one escaped value: /chat?room=1 becomes
    // %2Fchat%3Froom%3D1, so its ? and = can't be taken for parts of the page's own query.
    EXPECT_EQ((*answer)[http::field::location], c.location);
    if (c.linkBody) {
      EXPECT_EQ((*answer)[http::field::content_type], "text/html; charset=utf-8");
      EXPECT_EQ(answer->body(), "<a href=\"" + c.location + "\">See Other</a>.\n");
    } else {
      EXPECT_EQ(answer->count(http::field::content_type), 0u);
      EXPECT_EQ(answer->body(), "");
    }
  }
  // Comes right after the POST on the same connection. If its 7 body bytes had been left unread,
  // they would be parsed as the start of this request.
  auto again = client.request(getRequest("/"));
  ASSERT_TRUE(again) << client.error.message();
  EXPECT_EQ(again->result_int(), 303u);
  EXPECT_EQ(seen.size(), 0u);
}

TEST_F(ProxyServerTest, AnswersOnlyTheExactLocalPathItself) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto&) { return okAnswer("from the site"); }));
  // In developer mode other paths are forwarded without a chosen community. Otherwise the near
  // misses below would be redirected with 303 instead of reaching the site.
  useDeveloperMode();
  startProxy(site.url());

  TestClient client(port_);
  // The query is not part of the match, so the second target is local as well.
  for (const std::string target : {"/__desktop/tenant", "/__desktop/tenant?settings=1&return_to=%2Fchat"}) {
    auto page = client.request(getRequest(target));
    ASSERT_TRUE(page) << client.error.message();
    EXPECT_EQ(page->result_int(), 200u) << target;
    EXPECT_EQ((*page)[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ((*page)[http::field::cache_control], "no-store");
  }
  // A posted form is read whole before the page answers, so the connection carries on.
  auto posted = client.request(
      "POST /__desktop/tenant HTTP/1.1\r\nHost: w\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4\r\nsett\r\n6\r\nings=0\r\n0\r\n\r\n");
  ASSERT_TRUE(posted) << client.error.message();
  // The two chunks join to settings=0. The exact status is left open here; what counts is that the
  // post was neither forwarded nor failed as a proxy error.
  EXPECT_NE(posted->result_int(), 502u);
  EXPECT_EQ(seen.size(), 0u);

  // A trailing slash, a longer name and a deeper path each miss the exact match. They reach the
  // site with their targets unchanged.
  for (const std::string target : {"/__desktop/tenant/", "/__desktop/tenantx", "/__desktop/tenant/x"}) {
    auto forwarded = client.request(getRequest(target));
    ASSERT_TRUE(forwarded) << client.error.message();
    EXPECT_EQ(forwarded->body(), "from the site") << target;
    EXPECT_EQ(std::string(seen.last().target()), target);
  }
}

TEST_F(ProxyServerTest, TheLocalPathIsLocalBeforeAnyChoice) {
  startProxy();
  TestClient client(port_);
  auto page = client.request(getRequest("/__desktop/tenant"));
  ASSERT_TRUE(page) << client.error.message();
  EXPECT_EQ(page->result_int(), 200u);
  auto other = client.request(getRequest("/__desktop/tenantx"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->result_int(), 303u);
  // A path that merely begins like the local one is treated as any other page, and is itself
  // escaped into return_to.
  EXPECT_EQ((*other)[http::field::location], "/__desktop/tenant?return_to=%2F__desktop%2Ftenantx");
}

// Choosing a community writes and syncs the settings file; a disk that holds that write up
// keeps back only the post's own answer, never another connection's (they take turns on the
// proxy's I/O threads, so a save made on one would hold every connection given to it).
TEST_F(ProxyServerTest, AChoiceHeldUpOnTheDiskDelaysOnlyItsOwnAnswer) {
  HoldGate disk;
  // The hook runs ahead of the save, so the save stays at the gate until release is called. It is
  // set before the proxy starts, and so before any request can use it.
  controller_->beforeSettingsSaveForTests = [&] { disk.pass(); };
  startProxy();
  const std::string form = "community=acme&return_to=%2Fchat";
  TestClient chooser(port_);
  // Sent without waiting for the answer, because a combined request call would block here until
  // the gate opens.
  chooser.send(
      "POST /__desktop/tenant HTTP/1.1\r\nHost: w\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form);
  // The save must have reached the gate before the other connections are opened; otherwise they
  // could be answered before there was anything to hold them up.
  ASSERT_TRUE(disk.awaitArrival());
  // More connections than the proxy has I/O threads: one of them shares the chooser's.
  for (int i = 0; i < 5; ++i) {
    TestClient other(port_);
    auto page = other.request(getRequest("/__desktop/tenant"));
    ASSERT_TRUE(page) << i << ": " << other.error.message();
    EXPECT_EQ(page->result_int(), 200u);
  }
  disk.release();
  // The answer comes after the release, and the escaped return_to=%2Fchat is decoded back into the
  // location /chat.
  auto chosen = chooser.read();
  ASSERT_TRUE(chosen) << chooser.error.message();
  EXPECT_EQ(chosen->result_int(), 303u);
  EXPECT_EQ((*chosen)[http::field::location], "/chat");
  EXPECT_EQ(controller_->currentTenantSlug(), "acme");
}

TEST_F(ProxyServerTest, DeveloperModeForwardsEverythingToTheLocalServer) {
  RequestLog seen;
  // The site repeats the target in its answer, so each body proves which request it belongs to.
  TestSite site(recordingSite(seen, [](const auto& r) { return okAnswer("local " + std::string(r.target())); }));
  useDeveloperMode();
  startProxy("  " + site.url() + "\n");  // the upstream address is trimmed

  TestClient client(port_);
  for (const std::string target : {"/", "/chat?room=1", "/static/app.js"}) {
    auto answer = client.request(getRequest(target));
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), 200u);
    EXPECT_EQ(answer->body(), "local " + target);
  }
  EXPECT_EQ(seen.size(), 3u);
}

// The site ends each connection after one answer, without saying so: the proxy keeps it for
// the next request, finds it closed (or reset) then, and sends the request on a fresh one. A
// request that may go again finds out by sending; one with a body is never sent twice, so it
// checks the kept connection first.
TEST_F(ProxyServerTest, ARequestStillArrivesWhenTheSiteClosedTheKeptConnection) {
  // One round with an ordinary close and one with a reset, because the proxy sees these as
  // different errors on the kept connection.
  const bool resets[] = {false, true};
  for (const bool reset : resets) {
    RequestLog seen;
    // Atomic because the site's handler raises it while the test polls it.
    std::atomic<std::size_t> closed{0};
    TestSite site([&seen, &closed, reset](SiteConnection& c) {
      // An if and not a loop: each connection serves one request, so four requests need four
      // connections.
      if (auto request = c.readRequest()) {
        seen.add(std::move(*request));
        c.write(okAnswer("once"));
        if (reset) {
          c.resetConnection();
        } else {
          c.socket().close();
        }
        // Counted after the close or reset, so a raised count means that the connection has
        // already been ended on the site's side.
        ++closed;
      }
    });
    useDeveloperMode();
    startProxy(site.url());
    TestClient client(port_);
    const std::string requests[] = {
        getRequest("/first"),
        getRequest("/get-again"),
        "POST /post-again HTTP/1.1\r\nHost: window\r\nContent-Length: 4\r\n\r\nbody",
        getRequest("/last"),
    };
    std::size_t answered = 0;
    for (const auto& raw : requests) {
      // Waits until the site has ended as many connections as there were answers: 0 before the
      // first request, 1 before the second. Without this the next request could race with the
      // close and the test would prove nothing definite.
      ASSERT_TRUE(eventually([&] { return closed == answered; })) << "the site kept its connection";
      auto answer = client.request(raw);
      ASSERT_TRUE(answer) << (reset ? "reset, " : "closed, ") << raw << client.error.message();
      EXPECT_EQ(answer->result_int(), 200u) << raw;
      EXPECT_EQ(answer->body(), "once") << raw;
      ++answered;
    }
    // Exactly four requests arrived, so none was lost and none was delivered twice, the POST
    // included.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(site.connectionCount(), 4);
    // Ends this round's proxy before the next round starts one for a new site.
    stopProxy();
  }
}

TEST_F(ProxyServerTest, JoinsTheRequestOntoTheCommunityAddress) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto&) { return okAnswer(); }));
  // The base path ends in a slash and the request path begins with one; the joined target must
  // have a single slash there, /base/x?y=1.
  chooseCommunity(site.url() + "/base/");
  startProxy();

  TestClient client(port_);
  auto answer = client.request(getRequest("/x?y=1"));
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 200u);
  const auto request = seen.last();
  EXPECT_EQ(request.target(), "/base/x?y=1");
  // Host names the site's own address, not the host that the client sent.
  EXPECT_EQ(request[http::field::host], "127.0.0.1:" + std::to_string(site.port()));
}

// The mode and the hosted addresses' base are settled at start; the community is not. The site
// stands as the outbound proxy, so that any community's host name reaches it.
TEST_F(ProxyServerTest, FollowsTheChosenCommunityButNotLaterChangesOfTheEnvironment) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto&) { return okAnswer(); }));
  ScopedEnv outbound("HTTP_PROXY", site.url());
  publicBase_.emplace("ORVANE_PUBLIC_BASE_URL", "http://www.example.test");
  ScopedEnv baseDomain("ORVANE_TENANT_BASE_DOMAIN", "example.test");
  // Follows the environment settings above so that the new controller is made under them. The
  // community is chosen afterwards, on the controller that the proxy will use.
  restartController();
  (void)controller_->updateTenantSelection("acme");
  startProxy();

  TestClient client(port_);
  auto first = client.request(getRequest("/x"));
  ASSERT_TRUE(first) << client.error.message();
  // As the site plays the outbound proxy, it receives the full address, which shows the host that
  // was chosen.
  EXPECT_EQ(seen.last().target(), "http://acme.example.test/x");

  // These three changes come after the start, so none of them may show in the targets below.
  ScopedEnv otherBase("ORVANE_PUBLIC_BASE_URL", "http://www.elsewhere.test");
  ScopedEnv otherDomain("ORVANE_TENANT_BASE_DOMAIN", "elsewhere.test");
  ScopedEnv developerMode("QUORLEN_DESKTOP_LOCAL_SERVER", "1");
  struct Case {
    std::string chosen, target;
  } cases[] = {
      {"acme", "http://acme.example.test/x"},
      {"beta", "http://beta.example.test/x"},
      {"", "http://www.example.test/x"},
      // Names typed later are still read against the base domain of the start.
      {"delta.example.test", "http://delta.example.test/x"},
      {"www.elsewhere.test", "http://www-elsewhere-test.example.test/x"},
  };
  for (const auto& c : cases) {
    (void)controller_->updateTenantSelection(c.chosen);
    auto answer = client.request(getRequest("/x"));
    ASSERT_TRUE(answer) << c.chosen << ": " << client.error.message();
    EXPECT_EQ(answer->result_int(), 200u) << c.chosen;
    EXPECT_EQ(seen.last().target(), c.target) << c.chosen;
  }
}

TEST_F(ProxyServerTest, ForwardsTheHeadersASiteShouldSee) {
  startBehindOkSite();

  TestClient client(port_);
  // Mixes headers that belong to one connection with headers meant for the site. X-Private is an
  // ordinary header, but the Connection line names it, which makes it hop-by-hop as well.
  auto answer = client.request(
      "GET /page HTTP/1.1\r\n"
      "Host: window\r\n"
      "Accept-Encoding: br, zstd\r\n"
      "X-Quorlen-Desktop: 0\r\n"
      "x-quorlen-desktop: 2\r\n"
      "X-Forwarded-For: 203.0.113.7\r\n"
      "X-Forwarded-For: 198.51.100.2\r\n"
      "Connection: keep-alive, X-Private\r\n"
      "X-Private: secret\r\n"
      "Keep-Alive: timeout=5\r\n"
      "Proxy-Authorization: Basic eDp5\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "TE: gzip, trailers\r\n"
      "Upgrade: websocket\r\n"
      "Forwarded: for=192.0.2.60\r\n"
      "X-Forwarded-Host: example.org\r\n"
      "X-Forwarded-Proto: https\r\n"
      "Cookie: a=1\r\n"
      "\r\n");
  ASSERT_TRUE(answer) << client.error.message();
  ASSERT_EQ(seen_.size(), 1u);
  const auto r = seen_.last();
  // Field names are compared without regard to case, so this count covers both spellings sent
  // above. Both values must give way to a single 1.
  EXPECT_EQ(r.count("X-Quorlen-Desktop"), 1u);
  EXPECT_EQ(r["X-Quorlen-Desktop"], "1");
  EXPECT_EQ(r[http::field::accept_encoding], "gzip");  // the transport's own, not the window's
  EXPECT_EQ(r.count("X-Forwarded-For"), 1u);
  EXPECT_EQ(r["X-Forwarded-For"], "203.0.113.7, 198.51.100.2, 127.0.0.1");
  // Of "gzip, trailers", the trailers part is the one that may be passed on.
  EXPECT_EQ(r[http::field::te], "trailers");
  // The window sent no User-Agent here, so its absence shows that the proxy doesn't add one of its
  // own.
  expectNoneOf(
      r, {"X-Private", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "Upgrade", "User-Agent", "Connection"});
  // These three headers pass through as they came; of the forwarding headers checked here,
  // X-Forwarded-For is the one that is extended.
  EXPECT_EQ(r["Forwarded"], "for=192.0.2.60");
  EXPECT_EQ(r["X-Forwarded-Host"], "example.org");
  EXPECT_EQ(r["X-Forwarded-Proto"], "https");
  EXPECT_EQ(r[http::field::cookie], "a=1");
  EXPECT_EQ(r[http::field::host], "127.0.0.1:" + std::to_string(site_->port()));

  auto withAgent = client.request(getRequest("/ua", "User-Agent: WebKitGTK test\r\nRange: bytes=0-1\r\n"));
  ASSERT_TRUE(withAgent);
  EXPECT_EQ(seen_.last()[http::field::user_agent], "WebKitGTK test");
  EXPECT_EQ(seen_.last().count(http::field::accept_encoding), 0u);  // a range is never compressed
}

TEST_F(ProxyServerTest, ForwardsAGetCarryingEveryHopByHopHeaderAtOnce) {
  startBehindOkSite();

  TestClient client(port_);
  // TE is spread over two lines, foo and then "bar, trailers", so the filter has to look at all
  // the values and not just the first line. The Upgrade must not turn the request into anything
  // but a plain GET with a 200.
  auto answer = client.request(
      "GET /page HTTP/1.1\r\nHost: window\r\nConnection: close, TE\r\nTe: foo\r\nTe: bar, trailers\r\n"
      "Proxy-Connection: keep-alive\r\nUpgrade: foo\r\nKeep-Alive: timeout=5\r\n"
      "Proxy-Authorization: Basic eDp5\r\nTrailer: X-T\r\n\r\n");
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 200u) << answer->body();
  ASSERT_EQ(seen_.size(), 1u);
  const auto r = seen_.last();
  EXPECT_EQ(r[http::field::te], "trailers");  // the window listed trailers
  expectNoneOf(r, {"Proxy-Connection", "Upgrade", "Keep-Alive", "Proxy-Authorization", "Trailer"});
}

TEST_F(ProxyServerTest, BringsAbsoluteRedirectsBackOntoTheProxy) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const http::request<http::string_body>& r) {
    // One path redirects to a full address on another host, any other path to a relative one.
    const std::string location = r.target() == "/abs" ? "https://elsewhere.example/next?a=1#f" : "/next";
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
  }));
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);
  auto absolute = client.request(getRequest("/abs"));
  ASSERT_TRUE(absolute) << client.error.message();
  EXPECT_EQ(absolute->result_int(), 302u);
  // Scheme and host are replaced by the proxy's own address, while path, query and fragment are
  // kept, so the window stays on the proxy.
  EXPECT_EQ((*absolute)[http::field::location], proxy_->address + "/next?a=1#f");
  auto relative = client.request(getRequest("/rel"));
  ASSERT_TRUE(relative);
  // A relative location already resolves against the proxy's address, so it must come through
  // untouched.
  EXPECT_EQ((*relative)[http::field::location], "/next");
}

TEST_F(ProxyServerTest, AnUnreachableSiteGives502AndOneLogLine) {
  int closedPort = 0;
  {
    // Started and destroyed at once, just to learn a port on which nothing listens any more.
    TestSite gone([](SiteConnection&) {});
    closedPort = gone.port();
  }
  chooseCommunity("http://127.0.0.1:" + std::to_string(closedPort));
  startProxy();

  TestClient client(port_);
  auto answer = client.request(getRequest("/"));
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 502u);
  // The client gets a general text, and the reason for the failure goes to the log.
  EXPECT_EQ(answer->body(), "Orvane desktop proxy error.\n");
  EXPECT_EQ((*answer)[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ((*answer)["X-Content-Type-Options"], "nosniff");
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("desktop proxy error: ")) << lines[0];
  EXPECT_NE(lines[0].find("connection refused"), std::string::npos) << lines[0];
}

TEST_F(ProxyServerTest, AnAddressThatCannotBeMadeGives500) {
  // This address has a scheme but an empty host, so no upstream can be made from it. The answer is
  // 500 rather than 502 because no connection was tried.
  chooseCommunity("https:///x");
  startProxy();
  TestClient client(port_);
  auto answer = client.request(getRequest("/"));
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 500u);
  EXPECT_EQ(answer->body(), "Orvane desktop proxy error.\n");
  EXPECT_EQ((*answer)["X-Content-Type-Options"], "nosniff");
  // Comparing the whole list checks the exact wording and also that the failure was logged a
  // single time.
  EXPECT_EQ(logLines(), std::vector<std::string>{"desktop proxy upstream resolution failed: desktop upstream URL "
                                                 "\"https:///x\" is missing a scheme or host"});
}

TEST_F(ProxyServerTest, AnUpstreamThatDoesNotParseGives500) {
  useDeveloperMode();
  // The space inside the host name makes the address invalid. It is reported as the answer to a
  // request, with a log prefix different from that of a failed resolution.
  startProxy("http://exa mple.com/");
  TestClient client(port_);
  auto answer = client.request(getRequest("/"));
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 500u);
  EXPECT_EQ(answer->body(), "Orvane desktop proxy error.\n");
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("desktop proxy upstream parse failed: ")) << lines[0];
}

TEST_F(ProxyServerTest, ListensOnLoopbackOnlyWithAPortOfItsOwn) {
  startProxy();
  // Started directly rather than through the fixture, while the first proxy is still running, so
  // the test has to shut it down itself.
  auto second = startDesktopProxy(*controller_, "http://127.0.0.1:9");
  ASSERT_TRUE(second);
  EXPECT_TRUE(proxy_->address.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(second->address.starts_with("http://127.0.0.1:"));
  // Both addresses have the same host, so a difference between them means a difference in ports.
  EXPECT_NE(proxy_->address, second->address);
  second->shutdown();

  // Another loopback address, the IPv6 loopback and every non-loopback address of this machine
  // must refuse the port.
  std::vector<asio::ip::address> others{asio::ip::make_address("127.0.0.2"), asio::ip::make_address("::1")};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* i = list; i != nullptr; i = i->ifa_next) {
      // An interface may have no address at all, hence the null check before the family is read.
      if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        // The system gives the address in network byte order, but address_v4 takes a number in
        // host order.
        const auto address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        if (!address.is_loopback()) {
          others.emplace_back(address);
        }
      }
    }
    ::freeifaddrs(list);
  }
  asio::io_context ioc;
  for (const auto& address : others) {
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(address, static_cast<unsigned short>(port_)), ec);
    // Any error counts as a refusal, so a machine without IPv6 passes the ::1 case too.
    EXPECT_TRUE(ec) << "connected through " << address.to_string();
  }
  TestClient loopback(port_);
  EXPECT_TRUE(loopback.request(getRequest("/__desktop/tenant")));
}

TEST_F(ProxyServerTest, AServeLoopThatBreaksIsLoggedOnce) {
  startProxy();
  // Break the listener from outside: find it among this process's descriptors by its port.
  int listener = -1;
  // Starts at 3 to pass over the standard streams. Descriptor numbers that aren't open, or aren't
  // sockets, make getsockname fail and are skipped.
  for (int fd = 3; fd < 4096 && listener < 0; ++fd) {
    sockaddr_in local{};
    // Set anew in each round because getsockname overwrites it with the size of the address it
    // found.
    socklen_t length = sizeof local;
    int accepting = 0;
    socklen_t flagLength = sizeof accepting;
    // The port alone isn't enough, since an accepted connection has the same local port as its
    // listener. SO_ACCEPTCONN is nonzero for the listening socket alone.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port_ && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &flagLength) == 0 &&
        accepting != 0) {
      listener = fd;
    }
  }
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RDWR);
  // The serve loop notices the broken listener in its own time, so the test polls for the log line
  // instead of expecting it at once.
  ASSERT_TRUE(eventually([&] { return !logLines().empty(); }));
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("desktop proxy stopped unexpectedly: ")) << lines[0];
  stopProxy();  // still shuts down cleanly
  // Stopping after the failure must not add a second message.
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(ProxyServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  startProxy();
  TestClient idle(port_);
  // One finished exchange leaves the connection open but idle, which is the state under test.
  ASSERT_TRUE(idle.request(getRequest("/__desktop/tenant")));
  const auto start = std::chrono::steady_clock::now();
  stopProxy();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // not the 2 s grace: idle means closed
  EXPECT_TRUE(idle.closedByProxy());
  // A requested stop must not be reported as a broken serve loop.
  EXPECT_TRUE(linesStartingWith(logLines(), "desktop proxy stopped unexpectedly").empty());
}

TEST_F(ProxyServerTest, ShutdownWithAStreamInFlightReturnsAfterTheGrace) {
  std::promise<void> streamStarted;
  std::promise<void> testDone;
  // Shared so that the site's handler can wait on its own terms while the test keeps the promise
  // and decides when the stream may end.
  auto done = testDone.get_future().share();
  TestSite site([&](SiteConnection& c) {
    if (!c.readRequest()) {
      return;
    }
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: first\n\n");
    streamStarted.set_value();
    // The limit lets the handler finish even if a failed assertion returns before testDone is set.
    done.wait_for(30s);  // the stream stays open until the test ends
  });
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);
  client.send(getRequest("/events"));
  // The stream has no length and doesn't end, so reading a whole answer would block. Raw pieces
  // are collected instead, because the awaited text may be split between two reads.
  std::string seen;
  std::array<char, 256> piece{};
  while (seen.find("data: first") == std::string::npos) {
    beast::error_code ec;
    const auto n = client.socket().read_some(asio::buffer(piece), ec);
    ASSERT_FALSE(ec) << ec.message();
    seen.append(piece.data(), n);
  }
  streamStarted.get_future().wait();

  const auto start = std::chrono::steady_clock::now();
  stopProxy();
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound lies slightly under the 2 s grace to allow for timer differences; the upper
  // bound shows that the stop doesn't wait for the stream itself to end.
  EXPECT_GE(took, 1900ms);  // an active exchange gets its grace
  EXPECT_LT(took, 3500ms);
  // Whatever was still running has been closed.
  beast::error_code ec;
  // Starting n at 1 gets the loop going. It reads away whatever was still buffered until the
  // closed connection reports its end.
  for (std::size_t n = 1; n > 0 && !ec;) {
    n = client.socket().read_some(asio::buffer(piece), ec);
  }
  // Either ending will do, since a connection cut off in mid-stream can appear to the client as an
  // end of file or as a reset.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // Comes last so that the site held its side open throughout, which means that the proxy was the
  // one to end the exchange.
  testDone.set_value();
}

}  // namespace
}  // namespace orvane::testing
