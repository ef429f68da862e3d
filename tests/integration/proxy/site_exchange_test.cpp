#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "net/transport.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

// The transport on its own, against a real site: what becomes of the site's connection when a
// small answer is handed on whole.
class SiteExchangeTest : public ::testing::Test {
 protected:
  SiteExchangeTest()
      : site_([](SiteConnection& c) {
          while (auto request = c.readRequest()) {
            c.write(okAnswer("answer to " + std::string(request->target())));
          }
        }),
        transport_(net::TransportOptions{}) {}

  net::OutgoingRequest get(std::string_view target) {
    net::OutgoingRequest request;
    request.origin = *net::originOf(*boost::urls::parse_uri(site_.url()));
    request.header.method(http::verb::get);
    request.header.target(target);
    request.header.set(http::field::host, request.origin.authority);
    return request;
  }

  // Runs `steps` as a coroutine on the test's own io_context, to its end.
  void run(std::function<asio::awaitable<void>()> steps) {
    bool finished = false;
    asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
          co_await steps();
          finished = true;
        },
        asio::detached);
    ioc_.run();
    ASSERT_TRUE(finished);
  }

  asio::io_context ioc_;  // outlives the transport, whose kept connections are its sockets
  TestSite site_;
  net::Transport transport_;
};

// The answer leaves straight from the connection's buffer, so the connection serves no other
// exchange while the answer is held, and goes back to the pool once it is let go.
TEST_F(SiteExchangeTest, AnAnswerTakenWholeKeepsItsConnectionUntilLetGo) {
  run([&]() -> asio::awaitable<void> {
    auto firstRequest = get("/first");
    auto first = co_await transport_.roundTrip(firstRequest);
    EXPECT_TRUE(first);
    if (!first) {
      co_return;
    }
    const auto whole = first->body->takeWhole();
    EXPECT_TRUE(whole);
    EXPECT_EQ(transport_.idleConnectionCount(), 0u);

    auto secondRequest = get("/second");
    auto second = co_await transport_.roundTrip(secondRequest);
    EXPECT_TRUE(second);
    if (!second) {
      co_return;
    }
    EXPECT_EQ(site_.connectionCount(), 2);  // the first connection was not free
    EXPECT_EQ(second->body->takeWhole().value_or("none"), "answer to /second");
    EXPECT_EQ(whole.value_or("none"), "answer to /first");  // untouched by the second exchange

    first->body.reset();
    second->body.reset();
    EXPECT_EQ(transport_.idleConnectionCount(), 2u);
    auto thirdRequest = get("/third");
    auto third = co_await transport_.roundTrip(thirdRequest);
    EXPECT_TRUE(third);
    if (third) {
      EXPECT_EQ(third->body->takeWhole().value_or("none"), "answer to /third");
    }
    EXPECT_EQ(site_.connectionCount(), 2);  // a kept connection served it
  });
}

// A window that goes away while its answer is held closes the site's connection: a closed
// connection is never kept.
TEST_F(SiteExchangeTest, ACancelWhileTheAnswerIsHeldKeepsNoConnection) {
  run([&]() -> asio::awaitable<void> {
    net::ExchangeCancel cancel;
    auto request = get("/held");
    auto answer = co_await transport_.roundTrip(request, &cancel);
    EXPECT_TRUE(answer);
    if (!answer) {
      co_return;
    }
    EXPECT_EQ(answer->body->takeWhole().value_or("none"), "answer to /held");
    cancel.cancel();
    answer->body.reset();
    EXPECT_EQ(transport_.idleConnectionCount(), 0u);
  });
}

}  // namespace
}  // namespace orvane::testing
