/*
 * Puts a live proxy between raw clients and small scripted sites, and checks that malformed,
 * oversized, cut-off or oddly timed traffic ends no more than its own exchange. The fixture's
 * default site answers "fine" and records into seen_. A test that needs another kind of site
 * builds its own TestSite, then calls stopProxy(), useDeveloperMode() and startProxy() with the
 * new address, in that order. Promises carry events from a site's handler to the test body, and
 * each wait on them has a ten-second limit, so a missed event fails the test.
 */
#include <future>

#include "proxy/server.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

class BadInputTest : public SiteBehindProxyFixture {
 protected:
  void SetUp() override {
    startBehind([](const auto&) { return okAnswer("fine"); });
  }

  // Reports through a reference because ASSERT_* needs a function returning void, and because the
  // value must survive an exception thrown after the answer was read.
  void sendLargeUploadAndReadEarlyAnswer(bool& answered);
};

TEST_F(BadInputTest, HeadersOverOneMebibyteGet431) {
  TestClient client(port_);
  const std::string big(1024 * 1024 + 1024, 'a');
  auto answer = client.request(getRequest("/", "X-Big: " + big + "\r\n"));
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 431u);
  EXPECT_TRUE(client.closedByProxy());

  // One field longer than the proxy can hold is refused the same way.
  TestClient oneLong(port_);
  auto refused = oneLong.request(getRequest("/", "X-Long: " + std::string(100 * 1024, 'a') + "\r\n"));
  ASSERT_TRUE(refused) << oneLong.error.message();
  EXPECT_EQ(refused->result_int(), 431u);

  // 25 fields of 40 KiB make 1,024,000 bytes, about 24 KiB short of the 1,048,576 in a mebibyte,
  // and names and line ends add only a few hundred. So many fields may nearly fill the limit
  // together, as long as no single one is as long as the 100 KiB refused above.
  std::string many;
  for (int i = 0; i < 25; ++i) {
    many += "X-Part-" + std::to_string(i) + ": " + std::string(40 * 1024, 'a') + "\r\n";
  }
  TestClient fits(port_);
  auto ok = fits.request(getRequest("/", many));
  ASSERT_TRUE(ok) << fits.error.message();
  EXPECT_EQ(ok->result_int(), 200u);
  // Only the accepted request was forwarded; the two answered with 431 left no trace at the site.
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(BadInputTest, MalformedOrAmbiguousRequestsGet400AndNeverReachTheSite) {
  // The first cases leave the end of the body in doubt: a length beside chunked in either order,
  // or lengths of 3 and 4 at once. If one were forwarded, proxy and site could disagree on where
  // the next request begins. The others have a negative length, broken chunks, a transfer coding
  // other than a lone "chunked", a space before a colon, a missing or repeated Host, a bad escape
  // or a bad field name.
  const std::string cases[] = {
      "POST / HTTP/1.1\r\nHost: w\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: w\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: w\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST / HTTP/1.1\r\nHost: w\r\nContent-Length: -3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: w\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: w\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: w\r\nTransfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: w\r\nTransfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: w\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: w\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: w\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: w\r\nBad Header: x\r\n\r\n",
  };
  for (const auto& raw : cases) {
    TestClient client(port_);
    auto answer = client.request(raw);
    ASSERT_TRUE(answer) << client.error.message() << " for " << raw;
    EXPECT_EQ(answer->result_int(), 400u) << raw;
    // The connection has to end here: once the framing is in doubt, the bytes that follow cannot
    // be read as a new request.
    EXPECT_TRUE(client.closedByProxy()) << raw;
  }
  EXPECT_EQ(seen_.size(), 0u);
  for (const auto& line : logLines()) {
    EXPECT_FALSE(line.starts_with("desktop proxy error")) << line;  // the window's fault, not the app's
  }
  // Comes after the count of seen_, because it sends the site a request of its own.
  expectStillServing();
}

TEST_F(BadInputTest, LongTargetsAndFieldsFromEitherSideAreHandled) {
  TestClient client(port_);
  auto longTarget = client.request(getRequest("/" + std::string(200 * 1024, 't')));
  ASSERT_TRUE(longTarget) << client.error.message();
  EXPECT_EQ(longTarget->body(), "fine");
  // The slash adds one to the 200 KiB, so the site must see 204,801 characters, the target whole.
  // A target may thus be longer than the 100 KiB header field that gets 431.
  EXPECT_EQ(seen_.last().target().size(), 200 * 1024 + 1);

  // The same 100 KiB field that earns the window a 431 comes from the site here, so the window is
  // told of a bad gateway instead.
  TestSite longField([](SiteConnection& c) {
    if (c.readRequest()) {
      c.write("HTTP/1.1 200 OK\r\nX-Long: " + std::string(100 * 1024, 'f') + "\r\nContent-Length: 0\r\n\r\n");
    }
  });
  stopProxy();
  useDeveloperMode();
  startProxy(longField.url());
  TestClient other(port_);
  auto answer = other.request(getRequest("/"));
  ASSERT_TRUE(answer) << other.error.message();
  EXPECT_EQ(answer->result_int(), 502u);
}

// A site's length written oddly (zero-padded, or the same line twice) reaches the window as
// one plain "Content-Length", so the window's parser cannot read the answer differently.
TEST_F(BadInputTest, ASitesOddlyWrittenLengthReachesTheWindowAsOneCleanLength) {
  TestSite site([](SiteConnection& c) {
    while (auto request = c.readRequest()) {
      const std::string_view target = request->target();
      // Both odd forms still mean four, the size of "abcd". That sets them apart from a request
      // with lengths 3 and 4, which contradicts itself and gets 400.
      const std::string length = target == "/padded"  ? "Content-Length: 0004\r\n"
                                 : target == "/twice" ? "Content-Length: 4\r\nContent-Length: 4\r\n"
                                                      : "Content-Length: 4\r\n";
      c.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + length + "\r\nabcd");
    }
  });
  stopProxy();
  useDeveloperMode();
  startProxy(site.url());
  TestClient client(port_);
  for (const std::string target : {"/plain", "/padded", "/twice"}) {
    auto answer = client.request(getRequest(target));
    ASSERT_TRUE(answer) << target << ": " << client.error.message();
    EXPECT_EQ(answer->result_int(), 200u) << target;
    // Indexing by field name returns just the first match, so only the count shows that no second
    // line came through.
    EXPECT_EQ(answer->count(http::field::content_length), 1u) << target;
    EXPECT_EQ((*answer)[http::field::content_length], "4") << target;
    EXPECT_EQ(answer->body(), "abcd") << target;
  }
}

TEST_F(BadInputTest, AnUnknownExpectationGets417) {
  TestClient client(port_);
  auto answer = client.request("POST / HTTP/1.1\r\nHost: w\r\nExpect: something-else\r\nContent-Length: 1\r\n\r\nx");
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 417u);
  // The body was sent along with the header, so the 417 answers the Expect value alone, and the
  // proxy gives it without asking the site.
  EXPECT_EQ(seen_.size(), 0u);
}

TEST_F(BadInputTest, AWindowThatLeavesMidRequestEndsOnlyThatExchange) {
  {
    TestClient client(port_);
    // Announces 100,000 bytes and sends 13, so the proxy is still waiting for the body when the
    // client closes.
    client.send("POST /upload HTTP/1.1\r\nHost: w\r\nContent-Length: 100000\r\n\r\nonly a little");
    client.close();
  }
  expectStillServing();
  EXPECT_EQ(seen_.size(), 1u);  // the cut-off upload never became a whole request
  EXPECT_EQ(std::string(seen_.last().target()), "/after");
}

TEST_F(BadInputTest, AWindowThatLeavesWhileWaitingClosesTheSitesSideToo) {
  // The promises are declared before the site whose handler sets them, so they are destroyed after
  // it.
  std::promise<void> siteGotRequest;
  std::promise<bool> siteSawClose;
  TestSite slow([&](SiteConnection& c) {
    if (c.readRequest()) {
      siteGotRequest.set_value();
      siteSawClose.set_value(c.waitClosed());  // never answers; waits for the proxy to let go
    }
  });
  stopProxy();
  useDeveloperMode();
  startProxy(slow.url());
  {
    TestClient client(port_);
    client.send(getRequest("/slow"));
    // Leaving only once the site holds the request makes sure the close falls in the wait for an
    // answer, not while the request is still being sent.
    ASSERT_EQ(siteGotRequest.get_future().wait_for(10s), std::future_status::ready);
    client.close();
  }
  auto closed = siteSawClose.get_future();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  // Polled, because the site may notice the close before the proxy has written its log line.
  ASSERT_TRUE(eventually([&] { return !logLines().empty(); }));
  // The comparison is with the whole log, so the close must be reported exactly once and with
  // nothing else beside it.
  EXPECT_EQ(logLines(), std::vector<std::string>{"desktop proxy error: the window closed the connection"});
}

TEST_F(BadInputTest, AWindowThatLeavesWhileWaitingOnAKeptConnectionClosesTheSitesSideToo) {
  // The first exchange's watch outlives it, to end with the next request: the second exchange
  // is watched all the same.
  std::promise<void> siteGotSlowRequest;
  std::promise<bool> siteSawClose;
  TestSite site([&](SiteConnection& c) {
    // The loop takes further requests on the same connection, so the proxy may keep its side to
    // the site open between "/first" and "/slow".
    while (auto request = c.readRequest()) {
      if (request->target() != "/slow") {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine");
        continue;
      }
      siteGotSlowRequest.set_value();
      siteSawClose.set_value(c.waitClosed());
      return;
    }
  });
  stopProxy();
  useDeveloperMode();
  startProxy(site.url());
  {
    TestClient client(port_);
    // This exchange must be complete before "/slow" is sent, since the test is about a connection
    // that has already served one.
    auto first = client.request(getRequest("/first"));
    ASSERT_TRUE(first) << client.error.message();
    EXPECT_EQ(first->body(), "fine");
    client.send(getRequest("/slow"));
    ASSERT_EQ(siteGotSlowRequest.get_future().wait_for(10s), std::future_status::ready);
    client.close();
  }
  auto closed = siteSawClose.get_future();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

TEST_F(BadInputTest, AWindowThatLeavesAStreamClosesTheSitesSideToo) {
  std::promise<bool> siteSawClose;
  TestSite streaming([&](SiteConnection& c) {
    if (c.readRequest()) {
      c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n");
      siteSawClose.set_value(c.waitClosed());  // no further event: only the watch can notice
    }
  });
  stopProxy();
  useDeveloperMode();
  startProxy(streaming.url());
  {
    TestClient client(port_);
    client.send(getRequest("/events"));
    std::array<char, 512> piece{};
    std::string seen;
    // Read from the raw socket, because the answer has no length and the stream stays open:
    // waiting for a complete response would not end. Pieces are gathered until the event shows up,
    // as one read may bring only the header or part of it.
    while (seen.find("data: one") == std::string::npos) {
      beast::error_code ec;
      const auto n = client.socket().read_some(asio::buffer(piece), ec);
      ASSERT_FALSE(ec) << ec.message();
      seen.append(piece.data(), n);
    }
    client.close();
  }
  auto closed = siteSawClose.get_future();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

TEST_F(BadInputTest, PipelinedRequestsAreAnsweredInOrder) {
  TestClient client(port_);
  // The last request is for the proxy's own page, so the client gets three answers while the site
  // sees two requests.
  client.send(getRequest("/one") + getRequest("/two") + getRequest("/__desktop/tenant"));
  for (const unsigned status : {200u, 200u, 200u}) {
    auto answer = client.read();
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), status);
  }
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_.all()[0].target(), "/one");
  EXPECT_EQ(seen_.all()[1].target(), "/two");
}

TEST_F(BadInputTest, ABodyThatComesAfterItsHeaderEndsAtItsLengthAndThePipelinedRequestStillCounts) {
  // The body is sent only once the site holds the header, so the proxy is already waiting for
  // it; the next request comes in the same write, right behind its last byte.
  std::promise<void> headerArrived;
  RequestLog log;
  TestSite site([&](SiteConnection& c) {
    // This parser takes the header only, which lets the handler report its arrival before any of
    // the body has been sent.
    http::request_parser<http::buffer_body> head;
    if (!c.readRequestHeader(head)) {
      return;
    }
    headerArrived.set_value();
    // Carries the parsed header over to a parser that collects the body as a string. Beast allows
    // this change of body type only while no body has been read.
    http::request_parser<http::string_body> whole(std::move(head));
    beast::error_code ec;
    http::read(c.socket(), c.buffer(), whole, ec);
    if (!ec) {
      log.add(whole.release());
      c.write(okAnswer("first"));
      // Hands the same connection to a recording handler, which takes "/two" and answers it with
      // "second".
      recordingSite(log, [](const auto&) { return okAnswer("second"); })(c);
    }
  });
  stopProxy();
  useDeveloperMode();
  startProxy(site.url());

  TestClient client(port_);
  client.send("POST /one HTTP/1.1\r\nHost: w\r\nContent-Length: 10\r\n\r\n");
  ASSERT_EQ(headerArrived.get_future().wait_for(10s), std::future_status::ready);
  // The ten digits fill the Content-Length of 10 exactly, so the next byte already belongs to
  // "/two". Reading too far would lengthen the first body or lose the start of the second request.
  client.send("0123456789" + getRequest("/two"));
  for (const std::string_view body : {"first", "second"}) {
    auto answer = client.read();
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->body(), body);
  }
  const auto seen = log.all();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body(), "0123456789");
  EXPECT_EQ(seen[1].target(), "/two");
}

TEST_F(BadInputTest, ASiteThatResetsMidStreamEndsOnlyThatExchange) {
  TestSite resetting([](SiteConnection& c) {
    if (c.readRequest()) {
      c.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n");
      // 1,000 of the promised 100,000 bytes, so the reset comes when the window may already have
      // the header and part of the body.
      c.write(std::string(1000, 'r'));
      c.resetConnection();
    }
  });
  stopProxy();
  useDeveloperMode();
  startProxy(resetting.url());

  TestClient client(port_);
  auto answer = client.request(getRequest("/file"));
  EXPECT_FALSE(answer);  // cut off: never a complete answer
  // Timing decides how the cut shows: as a message that stops short, a reset or a plain end of
  // stream.
  EXPECT_TRUE(client.error == http::error::partial_message || client.error == asio::error::connection_reset ||
              client.error == asio::error::eof)
      << client.error.message();

  TestClient next(port_);
  // Asks for the proxy's own page, since this site would cut off another forwarded request as
  // well.
  auto page = next.request(getRequest("/__desktop/tenant"));
  ASSERT_TRUE(page) << next.error.message();
  EXPECT_EQ(page->result_int(), 200u);
}

TEST_F(BadInputTest, ASiteThatAnswersBeforeTheUploadEndsIsHeard) {
  TestSite early([](SiteConnection& c) {
    http::request_parser<http::buffer_body> parser;
    if (c.readRequestHeader(parser)) {
      // Refuse at once and stop reading; the rest of the upload is never taken.
      c.write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\ntoo big\n");
      // Holds the connection open after the answer. Closing a socket with unread data can make TCP
      // send a reset, which could destroy the answer before the proxy has read it.
      c.waitClosed();
    }
  });
  stopProxy();
  useDeveloperMode();
  startProxy(early.url());
  // Under heavy load the test's own socket calls can find the connection already gone once the
  // answer was read (ENOTCONN from a library shutdown); what matters is that the answer arrived.
  bool answered = false;
  try {
    sendLargeUploadAndReadEarlyAnswer(answered);
  } catch (const boost::system::system_error& err) {
    // Only a "not connected" error after the answer was read is let pass; an earlier one, or
    // another kind, still fails the test.
    if (!answered || err.code() != boost::system::errc::not_connected) {
      throw;
    }
  }
  // Also catches the case where a failed ASSERT made the helper return early without throwing.
  EXPECT_TRUE(answered);
}

void BadInputTest::sendLargeUploadAndReadEarlyAnswer(bool& answered) {
  TestClient client(port_);
  // 512 blocks of 64 KiB. The site reads none of the body, and this is more than loopback socket
  // buffers normally hold, so the upload is still under way when the answer comes.
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  client.send("POST /upload HTTP/1.1\r\nHost: w\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  // The upload goes on in the background; the answer arrives all the same.
  auto writer = std::async(std::launch::async, [&] {
    const std::string block(64 * 1024, 'u');
    beast::error_code ec;
    for (std::size_t sent = 0; sent < kSize && !ec; sent += block.size()) {
      asio::write(client.socket(), asio::buffer(block), ec);
    }
  });
  auto answer = client.read();
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 413u);
  EXPECT_EQ(answer->body(), "too big\n");
  // Set as soon as the checks have passed, so an exception from a later socket call still finds it
  // true.
  answered = true;
  ::shutdown(client.socket().native_handle(), SHUT_RDWR);  // ends the background upload
  // Must follow the shutdown, which makes a blocked write fail and so ends the loop through ec.
  // Without it, a writer stuck on a full socket could keep this wait from returning.
  writer.wait();
}

}  // namespace
}  // namespace orvane::testing
