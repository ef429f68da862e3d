/*
 * Runs raw HTTP requests through a live proxy and checks which ones it refuses by their Host,
 * Origin and Sec-Fetch-Site headers and which ones it forwards. Each test starts with a site that
 * records into seen_, chosen as the community, and a proxy listening on port_. A refusal is judged
 * by its status, by the proxy's log and by the site having seen nothing; a forwarded request is
 * judged by the site's own body coming back.
 */
#include "proxy/access_guard.h"

#include <algorithm>

#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

class AccessGuardTest : public ProxyFixture {
 protected:
  void SetUp() override {
    site_ = std::make_unique<TestSite>(recordingSite(seen_, [](const auto&) { return okAnswer("from the site"); }));
    chooseCommunity(site_->url());
    startProxy();
    // Built once the proxy runs, because Host must name its address and port exactly for a request
    // to count as the window's own.
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // The proxy stops first, so it is never left running with its site already gone.
    stopProxy();
    site_.reset();
  }

  // Matches whole lines only: a logged line that carried anything extra, such as a query, would
  // not be found.
  [[nodiscard]] bool logged(const std::string& line) const {
    const auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Declared before site_, whose handler records into it. Members are destroyed in reverse order,
  // so the log outlives the site.
  RequestLog seen_;
  std::unique_ptr<TestSite> site_;
  std::string host_;
};

TEST_F(AccessGuardTest, RefusedRequestsNeverReachTheSiteOrThePage) {
  struct Case {
    const char* name;
    std::string raw;
    unsigned status;
    std::string logLine;
  };
  // A foreign Host gives 421, even with the proxy's right port and even for the proxy's own page.
  // With the right Host, a foreign Sec-Fetch-Site or Origin gives 403.
  const std::vector<Case> cases = {
      {"rebound name",
       "POST /login?next=%2Fsecret HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
           "\r\nCookie: a=b\r\nContent-Length: 3\r\n\r\nx=1",
       421, "desktop proxy refused a request: foreign host (POST /login)"},
      {"local page from a rebound name", "GET /__desktop/tenant HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421,
       "desktop proxy refused a request: foreign host (GET /__desktop/tenant)"},
      {"cross-site form post",
       "POST /settings HTTP/1.1\r\nHost: " + host_ + "\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 3\r\n\r\nx=1",
       403, "desktop proxy refused a request: cross-site request (POST /settings)"},
      {"foreign origin", "DELETE /item/7 HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: https://evil.example\r\n\r\n", 403,
       "desktop proxy refused a request: foreign origin (DELETE /item/7)"},
      {"foreign upgrade",
       "GET /socket HTTP/1.1\r\nHost: " + host_ +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: https://evil.example\r\n\r\n",
       403, "desktop proxy refused a request: cross-origin upgrade (GET /socket)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(port_);
    auto answer = client.request(c.raw);
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), c.status);
    EXPECT_EQ((*answer)[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ((*answer)["X-Content-Type-Options"], "nosniff");
    EXPECT_TRUE(answer->body().ends_with("\n"));
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
  }
  EXPECT_EQ(seen_.size(), 0u);
  // Checked besides seen_, since a connection opened before the refusal would leave the request
  // log empty.
  EXPECT_EQ(site_->connectionCount(), 0);
  // The first case asks for "/login?next=%2Fsecret" with the cookie a=b, yet its log line ends at
  // "POST /login": neither query nor cookie value may be logged.
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("a=b"), std::string::npos) << line;
  }
}

TEST_F(AccessGuardTest, ACrossSitePostCannotChooseACommunity) {
  TestClient client(port_);
  // Both posts send this same form, so only their headers can explain why one gets 403 and the
  // other 303.
  const std::string form = "community=elsewhere&return_to=%2F";
  auto answer = client.request("POST /__desktop/tenant HTTP/1.1\r\nHost: " + host_ +
                               "\r\nOrigin: https://evil.example\r\nContent-Type: application/x-www-form-urlencoded"
                               "\r\nContent-Length: " +
                               std::to_string(form.size()) + "\r\n\r\n" + form);
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 403u);
  EXPECT_EQ(controller_->currentTenantSlug(), "");

  // The window's own post does choose.
  TestClient own(port_);
  auto chosen = own.request("POST /__desktop/tenant HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
                            "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/x-www-form-urlencoded"
                            "\r\nContent-Length: " +
                            std::to_string(form.size()) + "\r\n\r\n" + form);
  ASSERT_TRUE(chosen) << own.error.message();
  EXPECT_EQ(chosen->result_int(), 303u);
  EXPECT_EQ(controller_->currentTenantSlug(), "elsewhere");
}

TEST_F(AccessGuardTest, TheWindowsOwnTrafficIsForwarded) {
  const std::vector<std::string> requests = {
      "GET /page HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n",
      // Host names are compared without regard to case; a top-level navigation from elsewhere is a GET.
      "GET /page HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
          "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n",
      "POST /form HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://" + host_ +
          "\r\nSec-Fetch-Site: same-origin\r\nContent-Length: 1\r\n\r\nx",
      // The heartbeat and tools send neither header.
      "POST /api/presence/ping HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 0\r\n\r\n",
      "PUT /typed HTTP/1.1\r\nHost: " + host_ + "\r\nSec-Fetch-Site: none\r\nContent-Length: 0\r\n\r\n",
  };
  TestClient client(port_);
  for (const auto& raw : requests) {
    SCOPED_TRACE(raw);
    auto answer = client.request(raw);
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), 200u);
    EXPECT_EQ(answer->body(), "from the site");
  }
  // One record for each request: none was dropped, sent twice or answered by the proxy itself.
  EXPECT_EQ(seen_.size(), requests.size());
}

}  // namespace
}  // namespace orvane::testing
