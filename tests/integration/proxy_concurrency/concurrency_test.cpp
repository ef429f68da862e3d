#include <atomic>
#include <thread>
#include <vector>

#include "proxy/server.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

constexpr int kEvents = 5;

std::string eventStreamAnswer() {
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < kEvents; ++i) {
    const std::string event = "data: " + std::to_string(i) + "\n\n";
    answer += fmt::format("{:x}\r\n{}\r\n", event.size(), event);
  }
  return answer + "0\r\n\r\n";
}

std::string expectedEvents() {
  std::string all;
  for (int i = 0; i < kEvents; ++i) {
    all += "data: " + std::to_string(i) + "\n\n";
  }
  return all;
}

class ConcurrencyTest : public ProxyFixture {};

TEST_F(ConcurrencyTest, HundredsOfRequestsWhileTheSettingsChange) {
  RequestLog seen;
  TestSite site([&](SiteConnection& c) {
    while (auto request = c.readRequest()) {
      const std::string target(request->target());
      c.write(target.starts_with("/stream") ? eventStreamAnswer() : okAnswer("ok " + target));
    }
  });
  chooseCommunity(site.url());
  startProxy();

  std::atomic<bool> clientsDone{false};
  std::atomic<int> settingsChanges{0};
  std::thread settings([&] {
    for (int i = 0; !clientsDone; ++i) {
      (void)controller_->updateTenantSelection("");
      controller_->setSavedSession("session-" + std::to_string(i));
      ++settingsChanges;
    }
  });

  constexpr int kKeptConnections = 12;
  constexpr int kRequestsEach = 25;
  constexpr int kFreshConnections = 12;
  constexpr int kFreshRequestsEach = 10;
  std::atomic<int> good{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kKeptConnections; ++t) {
    clients.emplace_back([&, t] {
      TestClient client(port_);
      for (int i = 0; i < kRequestsEach; ++i) {
        const bool stream = i % 5 == 0;
        const std::string target = (stream ? "/stream/" : "/page/") + std::to_string(t) + "/" + std::to_string(i);
        auto answer = client.request(getRequest(target));
        const bool ok = answer && answer->body() == (stream ? expectedEvents() : "ok " + target);
        ++(ok ? good : bad);
        if (!answer) {
          return;
        }
      }
    });
  }
  for (int t = 0; t < kFreshConnections; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kFreshRequestsEach; ++i) {
        TestClient client(port_);
        const std::string target = "/fresh/" + std::to_string(t) + "/" + std::to_string(i);
        auto answer = client.request(getRequest(target));
        ++((answer && answer->body() == "ok " + target) ? good : bad);
      }
    });
  }
  for (auto& c : clients) {
    c.join();
  }
  clientsDone = true;
  settings.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(good.load(), kKeptConnections * kRequestsEach + kFreshConnections * kFreshRequestsEach);
  EXPECT_GT(settingsChanges.load(), 0);
  for (const auto& line : logLines()) {
    ADD_FAILURE() << "unexpected log line: " << line;
  }
}

}  // namespace
}  // namespace orvane::testing
