#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "proxy/server.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

class RobustnessTest : public SiteBehindProxyFixture {
 protected:
  void SetUp() override {
    startBehind([](const auto& request) {
      if (request.target() == "/big") {
        return okAnswer(std::string(8 * 1024 * 1024, 'b'), "application/octet-stream");
      }
      return okAnswer("fine");
    });
  }
};

// Raises the soft limit on open files for the test's time, as far as the hard limit allows.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = std::min(std::max(wanted, saved_.rlim_cur), saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  [[nodiscard]] static rlim_t current() {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit saved_{};
};

TEST_F(RobustnessTest, AThousandConnectionsHeldOpenAreAllServed) {
  constexpr int kConnections = 1000;
  // Each connection costs this process a client socket, a proxy socket and a site socket.
  ScopedFileLimit limit(4 * kConnections + 256);
  if (ScopedFileLimit::current() < 3 * kConnections + 128) {
    GTEST_SKIP() << "the hard limit on open files is too low for this test";
  }
  std::vector<std::unique_ptr<TestClient>> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<TestClient>(port_));
  }
  // All are open at once; only now does each send its request.
  for (int i = 0; i < kConnections; ++i) {
    clients[i]->send(getRequest("/n/" + std::to_string(i)));
  }
  int served = 0;
  for (auto& client : clients) {
    auto answer = client->read();
    if (answer && answer->body() == "fine") {
      ++served;
    }
  }
  EXPECT_EQ(served, kConnections);
  EXPECT_EQ(seen_.size(), static_cast<std::size_t>(kConnections));
  clients.clear();
  expectStillServing();
}

TEST_F(RobustnessTest, AWindowThatLeavesMidAnswerEndsOnlyThatExchange) {
  {
    TestClient client(port_);
    client.send(getRequest("/big"));
    // Take the start of the answer, then go away without reading the rest.
    std::array<char, 4096> some{};
    beast::error_code ec;
    const auto n = client.socket().read_some(asio::buffer(some), ec);
    ASSERT_GT(n, 0u) << ec.message();
    ::linger l{1, 0};
    ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    client.close();
  }
  {
    // One that leaves before its headers are even complete.
    TestClient client(port_);
    client.send("GET /half HTTP/1.1\r\nHost: win");
    client.close();
  }
  expectStillServing();
  TestClient again(port_);
  auto whole = again.request(getRequest("/big"));
  ASSERT_TRUE(whole) << again.error.message();
  EXPECT_EQ(whole->body().size(), 8u * 1024 * 1024);
}

TEST_F(RobustnessTest, OddlySpacedTransferEncodingsGet400AndNeverReachTheSite) {
  // Looks-alike framings not already covered next to the proxy's other bad-input tests.
  const std::vector<std::string> requests = {
      "POST / HTTP/1.1\r\nHost: w\r\nTransfer-Encoding:  chunked ,chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: w\r\nTransfer-Encoding: identity, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: w\r\nTransfer-Encoding:\tchunked\r\nContent-Length: 3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: w\r\nTransfer-Encoding: \"chunked\"\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: w\r\nContent-Length: 3, 4\r\n\r\nabcd",
      "POST / HTTP/1.1\r\nHost: w\r\nContent-Length: +3\r\n\r\nabc",
  };
  for (const auto& raw : requests) {
    SCOPED_TRACE(raw);
    TestClient client(port_);
    auto answer = client.request(raw);
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), 400u);
  }
  EXPECT_EQ(seen_.size(), 0u);
  expectStillServing();
}

TEST_F(RobustnessTest, AnUnwritableSettingsFileKeepsTheChoiceInMemory) {
  // The settings file becomes a directory: no save can replace it, even for a privileged user.
  const std::filesystem::path settings = std::filesystem::path(dir_.str()) / "config" / "orvane" / "chat.settings";
  std::filesystem::create_directories(settings.parent_path());
  std::filesystem::remove(settings);
  std::filesystem::create_directory(settings);
  std::filesystem::create_directory(settings / "keep");

  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string form = "community=acme&return_to=%2F";
  TestClient client(port_);
  auto answer = client.request("POST /__desktop/tenant HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(form.size()) + "\r\n\r\n" + form);
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_LT(answer->result_int(), 500u);
  EXPECT_EQ(controller_->currentTenantSlug(), "acme");
  const auto lines = logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("desktop tenant save failed: "); }));
  EXPECT_TRUE(std::filesystem::is_directory(settings));

  // The app goes on: the page and the site still answer.
  auto page = client.request(getRequest("/__desktop/tenant"));
  ASSERT_TRUE(page) << client.error.message();
  EXPECT_EQ(page->result_int(), 200u);
  std::filesystem::remove_all(settings);
}

}  // namespace
}  // namespace orvane::testing
