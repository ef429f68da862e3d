/*
 * Checks how waitForServer turns probe answers, posted exit results and its deadline into success
 * or an error message. A scripted loopback server serves the tests that measure when probes
 * arrive, the Python fixture server those that depend on statuses, redirects or a hang, and a
 * fixed port 1 address those where an exit result should decide. Time limits leave wide gaps
 * between the passing and failing outcomes, so that a slow machine does not change the verdict.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/fd.h"
#include "support/fixture_server.h"
#include "upstream/upstream.h"

namespace orvane {
namespace {

using orvane::testing::FixtureServer;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A loopback server that answers its connections from a script: each entry is how long to hold
// the request and the status to answer with. It notes when each connection arrived.
class ScriptedServer {
 public:
  struct Answer {
    std::chrono::milliseconds hold;
    int status;
  };

  // Port 0 lets the kernel pick a free port, which getsockname then reads back for url().
  // Listening starts before the thread does, so a connection made before the first accept waits in
  // the backlog.
  explicit ScriptedServer(std::vector<Answer> script) : script_(std::move(script)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Returns a copy under the lock, as the server thread may still be appending.
  [[nodiscard]] std::vector<Clock::time_point> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  void serve(const std::stop_token& stop) {
    for (const auto& answer : script_) {
      UniqueFd conn;
      // The 20 ms poll bounds how long a stop request goes unnoticed; a blocking accept would keep
      // the destructor's join waiting for a connection that may not come.
      while (!stop.stop_requested() && !conn) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          conn.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
      }
      if (!conn) {
        return;
      }
      {
        // Noted before the request is read and the answer held, so an entry's own hold does not
        // shift its arrival time.
        std::lock_guard lock(mu_);
        arrivals_.push_back(Clock::now());
      }
      std::string request;
      char buf[1024];
      // Searches all the bytes so far, so a blank line split between two reads is still found.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        request.append(buf, static_cast<std::size_t>(n));
      }
      for (auto until = Clock::now() + answer.hold; Clock::now() < until && !stop.stop_requested();) {
        std::this_thread::sleep_for(5ms);  // holding the answer back is the point here
      }
      const std::string reply =
          fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", answer.status);
      (void)::write(conn.get(), reply.data(), reply.size());
    }
  }

  std::vector<Answer> script_;
  UniqueFd listener_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Clock::time_point> arrivals_;
  // Declared last so that it is destroyed first: its destructor requests a stop and joins while
  // the script, listener and mutex that serve() uses still exist.
  std::jthread thread_;
};

TEST(WaitForServer, NoProbeBeforeTheFirstTick) {
  ScriptedServer server({{0ms, 404}});
  ExitResultQueue exits;
  const auto start = Clock::now();
  const ReadinessTiming timing{.deadline = 10s, .tick = 400ms, .probeTimeout = 2s};
  ASSERT_TRUE(waitForServer(server.url(), exits, timing));
  const auto arrivals = server.arrivals();
  ASSERT_EQ(arrivals.size(), 1u);
  // The start is taken before the call, so a slow machine can only lengthen this gap. The 404 also
  // counts as ready, hence the single arrival.
  EXPECT_GE(arrivals[0] - start, timing.tick);
}

TEST(WaitForServer, ATickMissedDuringAProbeStartsTheNextAtOnce) {
  // Ticks at 1 s, 2 s, 3 s...: the first probe (1 s) is held until about 2.5 s; the tick at 2 s
  // fell during it, so the second probe starts then rather than at 3 s.
  ScriptedServer server({{1500ms, 503}, {0ms, 200}});
  ExitResultQueue exits;
  const auto start = Clock::now();
  ASSERT_TRUE(waitForServer(server.url(), exits, {.deadline = 20s, .tick = 1s, .probeTimeout = 5s}));
  const auto arrivals = server.arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_GE(arrivals[1] - start, 2500ms);
  EXPECT_LT(arrivals[1] - start, 3s);
}

TEST(WaitForServer, ReadinessFollowsTheStatusOfTheFinalAnswer) {
  FixtureServer fixture;
  struct Case {
    std::string path;
    bool ready;
  } cases[] = {
      {"/status/200", true},  {"/status/404", true},        {"/status/401", true},
      {"/status/499", true},  {"/to/302/status/204", true}, {"/to/302/status/500", false},
      {"/status/503", false}, {"/status/500", false},       {"/redirect/10", false},
  };
  for (const auto& c : cases) {
    ExitResultQueue exits;
    const std::string url = fixture.url(c.path);
    // A case that is not ready runs to its deadline, so that is kept short while still leaving
    // room for several 50 ms ticks.
    auto waited = waitForServer(url, exits, {.deadline = 800ms, .tick = 50ms, .probeTimeout = 500ms});
    EXPECT_EQ(bool(waited), c.ready) << c.path;
    // The error is read only when there is one; a wrong outcome was already reported above.
    if (!c.ready && !waited) {
      EXPECT_EQ(waited.error().message, "timed out waiting for Orvane at " + url);
    }
  }
}

TEST(WaitForServer, AProbeInFlightIsCutOffAtTheDeadline) {
  FixtureServer fixture;
  ExitResultQueue exits;
  const auto start = Clock::now();
  // The probe may take 20 s but the wait only 600 ms, so ending within 10 s shows that the
  // deadline cut the probe off.
  auto waited = waitForServer(fixture.url("/hang"), exits, {.deadline = 600ms, .tick = 50ms, .probeTimeout = 20s});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "timed out waiting for Orvane at " + fixture.url("/hang"));
  EXPECT_LT(Clock::now() - start, 10s) << "the probe's own time-out was waited out";
}

TEST(WaitForServer, AnExitResultEndsTheWait) {
  struct Case {
    ExitResult exit;
    std::string message;
  } cases[] = {
      {fail(makeError("exit status 2")), "the Orvane server exited during startup: exit status 2"},
      {fail(makeError("signal: killed")), "the Orvane server exited during startup: signal: killed"},
      {ExitResult{}, "the Orvane server exited before it became ready"},
  };
  for (const auto& c : cases) {
    ExitResultQueue exits;
    // Posted before the wait begins, so the queue has to keep it until then. An ExitResult without
    // an error still fails the wait, with its own message.
    exits.post(c.exit);
    auto waited = waitForServer("http://127.0.0.1:1", exits);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message, c.message);
  }
}

TEST(WaitForServer, AnExitPostedWhileProbesFailEndsTheWait) {
  ExitResultQueue exits;
  // Declared after the queue, so the thread is joined before the queue it posts to is destroyed.
  std::jthread child([&](std::stop_token) {
    std::this_thread::sleep_for(300ms);  // the child "crashes" a while after the start
    exits.post(fail(makeError("exit status 2")));
  });
  const auto start = Clock::now();
  auto waited = waitForServer("http://127.0.0.1:1", exits, {.deadline = 60s, .tick = 50ms, .probeTimeout = 2s});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "the Orvane server exited during startup: exit status 2");
  // Half the 60 s deadline: a wait that ignored the exit would overrun it.
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(WaitForServer, AnAddressThatCannotBeParsedIsAnError) {
  ExitResultQueue exits;
  auto waited = waitForServer("http://127.0.0.1:99999 x", exits);
  ASSERT_FALSE(waited);
  EXPECT_THAT(waited.error().message, StartsWith(R"(parse "http://127.0.0.1:99999 x": )"));
}

}  // namespace
}  // namespace orvane
