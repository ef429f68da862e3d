#include <chrono>
#include <condition_variable>

#include "proxy/server.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Short limits, so that a test sees them pass; the other limit is out of reach where a test
// tells one from the other.
constexpr std::chrono::milliseconds kShort{300};
constexpr std::chrono::milliseconds kOutOfReach{60s};

class WindowTimeoutsTest : public ProxyFixture {
 protected:
  void startWithTimeouts(const std::string& siteURL, std::chrono::milliseconds idle, std::chrono::milliseconds header) {
    chooseCommunity(siteURL);
    auto options = desktopProxyOptionsFromEnvironment("http://127.0.0.1:9");
    options.timeouts = {.idle = idle, .header = header};
    startProxy(std::move(options));
  }

  // Returns once both limits have certainly passed since the call: a fresh connection that
  // sends half a header has been closed by the proxy.
  void awaitLimitsPassed() {
    TestClient probe(port_);
    probe.sendRaw("GET / HTTP/1.1\r\nHo");
    ASSERT_TRUE(probe.closedByProxy());
  }
};

// A gate the site waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool await() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST_F(WindowTimeoutsTest, AHalfSentHeaderIsCutOffAtTheHeaderLimit) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto&) { return okAnswer(); }));
  startWithTimeouts(site.url(), kOutOfReach, kShort);

  TestClient client(port_);
  client.send("GET / HTTP/1.1\r\nHost: window\r\nX-Half: ");
  EXPECT_TRUE(client.closedByProxy());
  EXPECT_EQ(seen.size(), 0u);
}

TEST_F(WindowTimeoutsTest, AnIdleConnectionIsClosedAtTheIdleLimit) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto&) { return okAnswer(); }));
  startWithTimeouts(site.url(), kShort, kOutOfReach);

  TestClient fresh(port_);  // never sends anything
  TestClient keptAlive(port_);
  auto answer = keptAlive.request(getRequest("/"));
  ASSERT_TRUE(answer) << keptAlive.error.message();
  EXPECT_EQ(answer->body(), "ok");
  EXPECT_TRUE(keptAlive.closedByProxy());
  EXPECT_TRUE(fresh.closedByProxy());
}

// An answer whose site pauses after `head` for longer than both limits, then sends `rest`: the
// window still gets all of it.
TEST_F(WindowTimeoutsTest, APausedAnswerIsNotCut) {
  const struct {
    const char* name;
    const char* target;
    std::string head;
    std::string rest;
    std::string seenFirst;
    std::string seenAll;
  } cases[] = {
      {"a quiet event stream", "/events", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n",
       "data: two\n\n", "data: one\n\n", "data: two\n\n"},
      {"a slow download", "/file",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10\r\n\r\n12345", "67890", "12345",
       "1234567890"},
  };
  for (const auto& c : cases) {
    Gate gate;
    TestSite site([&](SiteConnection& conn) {
      if (!conn.readRequest()) {
        return;
      }
      conn.write(c.head);
      if (gate.await()) {
        conn.write(c.rest);
      }
    });
    stopProxy();
    startWithTimeouts(site.url(), kShort, kShort);

    TestClient client(port_);
    client.send(getRequest(c.target));
    std::string seen;
    ASSERT_TRUE(readUntil(client, seen, c.seenFirst)) << c.name;
    awaitLimitsPassed();
    gate.open();
    EXPECT_TRUE(readUntil(client, seen, c.seenAll)) << c.name;
  }
}

TEST_F(WindowTimeoutsTest, ASlowUploadIsNotCut) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto& request) { return okAnswer("got " + request.body()); }));
  startWithTimeouts(site.url(), kShort, kShort);

  TestClient client(port_);
  client.send("POST /upload HTTP/1.1\r\nHost: window\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n12345");
  awaitLimitsPassed();
  client.sendRaw("67890");
  auto answer = client.read();
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->body(), "got 1234567890");
}

}  // namespace
}  // namespace orvane::testing
