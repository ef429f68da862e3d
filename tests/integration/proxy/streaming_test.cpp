/*
 * Puts the proxy between a scripted site and a plain socket client, and checks what crosses it:
 * framing, trailers, pacing, large bodies, decoding, added markup, protocol switches and answers
 * that break off. A test starts a TestSite, gives its URL to chooseCommunity, calls startProxy and
 * only then connects to port_. The site's lambda runs beside the test body, so what the two share
 * goes through a RequestLog, a Steps or atomics, declared before the site so that they are
 * destroyed after it. Where timing matters, the site holds back its next bytes until the client
 * has confirmed the previous ones.
 */
#include <zlib.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>

#include "proxy/server.h"
#include "support/gzip_of.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

class StreamingTest : public ProxyFixture {};

// The process's peak resident memory so far, in bytes.
std::size_t peakResidentBytes() {
  // VmHWM is a high-water mark and does not fall when memory is freed, so the difference between
  // two readings shows a passing peak as well as lasting growth.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      // For "VmHWM:   10240 kB", substr(6) drops the label, stoul skips the blanks and stops
      // before the unit, and 10240 * 1024 gives 10485760 bytes.
      return std::stoul(line.substr(6)) * 1024;
    }
  }
  // Without the file or the line the reading is 0 instead of an error.
  return 0;
}

// One step at a time between the site and the test.
class Steps {
 public:
  void reach(int step) {
    std::lock_guard lock(mu_);
    // The maximum keeps progress from going backwards: reach(1) after reach(3) leaves 3 in place.
    reached_ = std::max(reached_, step);
    cv_.notify_all();
  }
  // Returns true once the step, or a later one, has been reached, and false after 20 seconds. The
  // predicate is checked before waiting, so a reach that came first is not missed, and a false
  // return lets the site's lambda end instead of hanging the test.
  bool await(int step) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return reached_ >= step; });
  }

 private:
  // Guards reached_, which one side writes while the other waits on it.
  std::mutex mu_;
  std::condition_variable cv_;
  // Steps are numbered from 1; 0 means that none has been reached.
  int reached_ = 0;
};

TEST_F(StreamingTest, PassesChunkedAnswersWithTheirTrailers) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto&) {
    // Chunk sizes are hexadecimal byte counts: 5 for "hello" and 6 for " world" with its leading
    // blank. The chunk of size 0 ends the body, and the trailer field stands between it and the
    // final blank line.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
           "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: abc123\r\n\r\n";
  }));
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);
  client.send(getRequest("/file", "TE: trailers\r\n"));
  http::response_parser<http::string_body> parser;
  // The header is read apart from the body, so the framing and the announced trailer can be
  // checked before the trailer itself arrives. The comma drops the byte count that read_header
  // returns and leaves the error as the condition.
  ASSERT_TRUE((http::read_header(client.socket(), client.buffer(), parser, client.error), !client.error));
  EXPECT_TRUE(parser.chunked());
  EXPECT_EQ(parser.get()[http::field::trailer], "X-Checksum");
  http::read(client.socket(), client.buffer(), parser, client.error);
  ASSERT_FALSE(client.error) << client.error.message();
  EXPECT_EQ(parser.get().body(), "hello world");
  EXPECT_EQ(parser.get()["X-Checksum"], "abc123");  // trailers land among the fields
  // TE applies to a single hop, so it reaches the site only if the proxy sets it on its own
  // request too.
  EXPECT_EQ(seen.last()[http::field::te], "trailers");
}

TEST_F(StreamingTest, ForwardsChunkedUploadsWithTheirTrailers) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto& r) { return okAnswer(std::to_string(r.body().size())); }));
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);
  // The chunks carry 3 and 4 bytes, and the site answers with the size of the body it decoded,
  // hence "7".
  auto answer = client.request(
      "POST /upload HTTP/1.1\r\nHost: w\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Sum: 7\r\n\r\n");
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->body(), "7");
  const auto r = seen.last();
  EXPECT_EQ(r.body(), "abcdefg");
  // The upload has this field only after its last chunk, so finding it here shows that the trailer
  // crossed the proxy.
  EXPECT_EQ(r["X-Sum"], "7");
  EXPECT_EQ(r[http::field::trailer], "X-Sum");
}

TEST_F(StreamingTest, AnEventStreamArrivesEventByEvent) {
  Steps steps;
  TestSite site([&](SiteConnection& c) {
    if (!c.readRequest()) {
      return;
    }
    // With neither a length nor chunking, this body would end only when the site closes. The proxy
    // has to frame it anew for the client, which is the chunked coding expected at the end.
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n");
    for (int event = 1; event <= 3; ++event) {
      c.write("data: event " + std::to_string(event) + "\n\n");
      if (!steps.await(event)) {  // the window has it before the next one leaves
        return;
      }
    }
  });
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);
  client.send(getRequest("/events"));
  std::string seen;
  for (int event = 1; event <= 3; ++event) {
    // If the proxy held an event back to gather more, both sides would stand still: the client
    // waiting for the event, the site for the step that confirms it. Each event must also arrive
    // unbroken, since the search runs over the raw bytes, chunk framing included.
    ASSERT_TRUE(readUntil(client, seen, "data: event " + std::to_string(event) + "\n\n")) << "event " << event;
    steps.reach(event);
  }
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos);
}

TEST_F(StreamingTest, AnAnswerWithoutALengthIsFlushedAsItComes) {
  Steps steps;
  TestSite site([&](SiteConnection& c) {
    if (!c.readRequest()) {
      return;
    }
    // No length and no chunking: the answer ends when the site closes.
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\npart one;");
    // The second part leaves only once the client has the first, so the first cannot have been
    // pushed out by later bytes or by the close.
    if (steps.await(1)) {
      c.write("part two;");
    }
  });
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);
  client.send(getRequest("/download"));
  std::string seen;
  ASSERT_TRUE(readUntil(client, seen, "part one;"));
  steps.reach(1);
  ASSERT_TRUE(readUntil(client, seen, "0\r\n\r\n"));  // the close became a proper chunked end
  EXPECT_NE(seen.find("part two;"), std::string::npos);
}

TEST_F(StreamingTest, LargeBodiesStreamBothWaysWithoutBeingHeld) {
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  // Every byte tells its place, so that a piece sent twice, skipped or out of order shows.
  const auto byteAt = [](std::size_t offset) { return static_cast<char>(offset % 251); };
  // 251 does not divide the block size: 65536 % 251 is 25, so the second block starts with 25
  // where the first starts with 0, and two neighbouring blocks swapped would differ in every byte.
  const auto fill = [&](std::string& block, std::size_t offset) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = byteAt(offset + i);
    }
  };
  // Counts the wrong bytes among the first `got` of the piece; what lies behind them is left over
  // from earlier reads. `offset` is the place of piece[0] in the whole body.
  const auto outOfPlace = [&](const std::vector<char>& piece, std::size_t got, std::size_t offset) {
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < got; ++i) {
      wrong += piece[i] != byteAt(offset + i) ? 1 : 0;
    }
    return wrong;
  };
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> receivedOutOfPlace{0};
  TestSite site([&](SiteConnection& c) {
    // One connection may carry several exchanges, here the warm-up and the large one, so the
    // parser and the count start afresh for each.
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      auto header = c.readRequestHeader(parser);
      if (!header) {
        return;
      }
      std::vector<char> piece(64 * 1024);
      std::size_t total = 0;
      while (!parser.is_done()) {
        // The parser writes into this piece and moves data and size along as it goes, so both must
        // be set again before each read.
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        beast::error_code ec;
        http::read(c.socket(), c.buffer(), parser, ec);
        // need_buffer only says that the piece is full while more body follows; any other error
        // ends the connection.
        if (ec && ec != http::error::need_buffer) {
          return;
        }
        // After the read, size holds the room left over: for the one-byte warm-up 65536 - 65535
        // gives 1.
        const std::size_t got = piece.size() - parser.get().body().size;
        receivedOutOfPlace += outOfPlace(piece, got, total);
        total += got;
      }
      // Stored before the answer is written, so a client that has read the whole answer finds the
      // count of that exchange here.
      received = total;
      // The answer is as long as the upload, made on the fly.
      c.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(total) +
              "\r\n\r\n");
      std::string block(64 * 1024, '\0');
      for (std::size_t sent = 0; sent < total; sent += block.size()) {
        fill(block, sent);
        // The last block is cut to what remains: for a total of 1, min(65536, 1) sends a single
        // byte, and the step to 65536 then ends the loop.
        c.write(std::string_view(block).substr(0, std::min(block.size(), total - sent)));
      }
    }
  });
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);
  std::size_t downloadedOutOfPlace = 0;
  // Reads one answer piece by piece and returns its length, or 0 on an error, which neither caller
  // accepts as a result. Bytes out of place add up over both calls.
  auto readDownload = [&]() -> std::size_t {
    http::response_parser<http::buffer_body> parser;
    // Beast's parsers come with a default body limit; lifting it keeps the result from depending
    // on how that limit compares with kSize.
    parser.body_limit(boost::none);
    http::read_header(client.socket(), client.buffer(), parser, client.error);
    if (client.error) {
      return 0;
    }
    std::vector<char> piece(64 * 1024);
    std::size_t total = 0;
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      http::read(client.socket(), client.buffer(), parser, client.error);
      if (client.error && client.error != http::error::need_buffer) {
        return 0;
      }
      const std::size_t got = piece.size() - parser.get().body().size;
      downloadedOutOfPlace += outOfPlace(piece, got, total);
      total += got;
    }
    return total;
  };
  // A warm-up exchange, so that threads and buffers exist before the measurement starts.
  client.send(std::string("POST /warm HTTP/1.1\r\nHost: w\r\nContent-Length: 1\r\n\r\n") + byteAt(0));
  ASSERT_EQ(readDownload(), 1u) << client.error.message();
  // Only the build without sanitizers reads this value, hence the attribute.
  [[maybe_unused]] const auto before = peakResidentBytes();
  client.send("POST /big HTTP/1.1\r\nHost: w\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  std::string block(64 * 1024, '\0');
  // The whole upload is written before any of the answer is read, which works because the site
  // answers only after it has read to the end. kSize is exactly 128 blocks, so the last one needs
  // no cutting.
  for (std::size_t sent = 0; sent < kSize; sent += block.size()) {
    fill(block, sent);
    asio::write(client.socket(), asio::buffer(block));
  }
  const std::size_t downloaded = readDownload();
  EXPECT_EQ(received.load(), kSize);
  EXPECT_EQ(downloaded, kSize);
  EXPECT_EQ(receivedOutOfPlace.load(), 0u);
  EXPECT_EQ(downloadedOutOfPlace, 0u);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers keep freed memory around; the byte counts above still hold.
#else
  const auto growth = peakResidentBytes() - before;
  // The site and the client work in 64 KiB pieces, so they add little themselves. A body held
  // whole would add about 8 MiB, twice the 4 MiB allowed here.
  EXPECT_LT(growth, kSize / 2) << "peak memory grew by " << growth << " bytes";
#endif
}

TEST_F(StreamingTest, AGzipPageArrivesDecodedWithTheShellMarkup) {
  const std::string page = "<html><head><title>t</title></head><body>" + std::string(20000, 'x') + "</body></html>";
  const std::string text(30000, 'y');
  RequestLog seen;
  TestSite site(recordingSite(seen, [&](const http::request<http::string_body>& r) {
    const bool html = r.target() == "/page";
    // The site compresses both answers whatever the request accepts, so the second request, which
    // names no encoding, tests decoding as well.
    const std::string encoded = gzipOf(html ? page : text);
    return std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: ") +
           (html ? "text/html; charset=utf-8" : "text/plain") +
           "\r\nContent-Length: " + std::to_string(encoded.size()) + "\r\n\r\n" + encoded;
  }));
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);
  auto html = client.request(getRequest("/page", "Accept-Encoding: gzip, deflate, br\r\n"));
  ASSERT_TRUE(html) << client.error.message();
  // The client offered three encodings, but the site may see only the one the proxy decodes.
  EXPECT_EQ(seen.last()[http::field::accept_encoding], "gzip");
  EXPECT_EQ(html->count(http::field::content_encoding), 0u);
  EXPECT_NE(html->body().find("orvane-desktop-shell-server-style"), std::string::npos);
  EXPECT_NE(html->body().find(std::string(20000, 'x')), std::string::npos);
  // The site's length counted the compressed bytes; the new one must count the decoded page with
  // the markup in it.
  EXPECT_EQ((*html)[http::field::content_length], std::to_string(html->body().size()));

  auto plain = client.request(getRequest("/text"));
  ASSERT_TRUE(plain) << client.error.message();
  EXPECT_EQ(plain->count(http::field::content_encoding), 0u);
  EXPECT_EQ(plain->count(http::field::content_length), 0u);  // decoded: the length is no longer known
  EXPECT_EQ(plain->body(), text);
}

TEST_F(StreamingTest, AnswersForHeadKeepTheirLengthAndHaveNoBody) {
  RequestLog seen;
  // For HEAD the length tells what a GET would bring, and the answer ends with its header. Waiting
  // for those 1234 bytes would stall the exchange.
  TestSite site(recordingSite(
      seen, [](const auto&) { return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1234\r\n\r\n"; }));
  chooseCommunity(site.url());
  startProxy();
  TestClient client(port_);
  auto head = client.request("HEAD /page HTTP/1.1\r\nHost: w\r\n\r\n", true);
  ASSERT_TRUE(head) << client.error.message();
  EXPECT_EQ((*head)[http::field::content_length], "1234");
  EXPECT_EQ(seen.last().count(http::field::accept_encoding), 0u);  // no gzip for HEAD
  auto next = client.request("HEAD /other HTTP/1.1\r\nHost: w\r\n\r\n", true);
  ASSERT_TRUE(next) << client.error.message();  // the connection stayed in step
}

TEST_F(StreamingTest, AProtocolSwitchJoinsBothSides) {
  RequestLog seen;
  TestSite site([&](SiteConnection& c) {
    auto request = c.readRequest();
    if (!request) {
      return;
    }
    seen.add(*request);
    // The greeting travels with the 101, so it sits in the proxy's buffer already.
    c.write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nhello;");
    std::array<char, 1024> piece{};
    for (;;) {
      beast::error_code ec;
      std::size_t n = 0;
      // Reading the request may have taken in bytes that follow it, so these are used up before
      // the socket is read; a read first would block while "early;" lay in the buffer. At most
      // 1024 bytes are copied and only those are consumed, so a longer rest waits for the next
      // round.
      if (c.buffer().size() > 0) {
        n = asio::buffer_copy(asio::buffer(piece), c.buffer().data());
        c.buffer().consume(n);
      } else {
        n = c.socket().read_some(asio::buffer(piece), ec);
      }
      if (ec) {
        return;
      }
      c.write("echo:" + std::string(piece.data(), n));
    }
  });
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);
  // Bytes sent right behind the request reach the site after the switch.
  client.send("GET /socket HTTP/1.1\r\nHost: w\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly;");
  http::response_parser<http::empty_body> parser;
  // Only the header is parsed: after a 101 the bytes are no longer HTTP.
  http::read_header(client.socket(), client.buffer(), parser, client.error);
  ASSERT_FALSE(client.error) << client.error.message();
  EXPECT_EQ(parser.get().result_int(), 101u);
  EXPECT_EQ(parser.get()[http::field::upgrade], "websocket");
  // The read may have gone past the header, so the search starts from what already lies in the
  // buffer; otherwise the greeting could be lost.
  std::string bytes(static_cast<const char*>(client.buffer().data().data()), client.buffer().size());
  ASSERT_TRUE(readUntil(client, bytes, "echo:early;"));
  // The greeting must come before the echo, so the proxy has to pass on what it had buffered from
  // the site before anything newer.
  EXPECT_TRUE(bytes.starts_with("hello;")) << bytes;
  asio::write(client.socket(), asio::buffer(std::string_view("ping")));
  ASSERT_TRUE(readUntil(client, bytes, "echo:ping"));

  const auto r = seen.last();
  EXPECT_EQ(r[http::field::connection], "Upgrade");
  EXPECT_EQ(r[http::field::upgrade], "websocket");
  // The client did not send this field, so the proxy added it, for an upgrade request too.
  EXPECT_EQ(r["X-Quorlen-Desktop"], "1");
}

TEST_F(StreamingTest, RefusesAnUnprintableProtocolName) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto&) { return okAnswer(); }));
  chooseCommunity(site.url());
  startProxy();
  TestClient client(port_);
  // The bytes c3 and a9 lie outside printable ASCII, which makes the protocol name invalid.
  auto answer = client.request(getRequest("/socket", "Connection: upgrade\r\nUpgrade: caf\xc3\xa9\r\n"));
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 502u);
  EXPECT_EQ(answer->body(), "Orvane desktop proxy error.\n");
  EXPECT_EQ(logLines(), std::vector<std::string>{"desktop proxy error: client tried to switch to invalid protocol "
                                                 "\"caf\xc3\xa9\""});
  // The refusal comes before the site sees any request.
  EXPECT_EQ(seen.size(), 0u);
}

TEST_F(StreamingTest, ASiteThatSwitchesUnaskedIsAnError) {
  TestSite site([](SiteConnection& c) {
    if (c.readRequest()) {
      c.write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
      // The site stays on the line after its 101, so the error comes from the unasked switch and
      // not from a connection that dropped.
      c.waitClosed();
    }
  });
  chooseCommunity(site.url());
  startProxy();
  TestClient client(port_);
  auto answer = client.request(getRequest("/plain"));
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 502u);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  // The empty quotes stand for the protocol the client asked for: it sent no Upgrade field.
  EXPECT_EQ(lines[0], "desktop proxy error: backend tried to switch protocol \"websocket\" when \"\" was requested");
}

TEST_F(StreamingTest, HtmlPagesGetTheMarkupWithAnExactLength) {
  TestSite site([](SiteConnection& c) {
    while (auto r = c.readRequest()) {
      const std::string body = "<html><head></head><body>page</body></html>";
      if (r->target() == "/chunked") {
        // The size goes out in hexadecimal: the body has 43 bytes, so the chunk starts with "2b".
        // The error status and the upper-case media type check that neither keeps the markup out.
        c.write(
            "HTTP/1.1 404 Not Found\r\nContent-Type: TEXT/HTML; charset=UTF-8\r\nTransfer-Encoding: chunked\r\n\r\n" +
            fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body));
      } else {
        c.write(okAnswer(body, "text/html"));
      }
    }
  });
  chooseCommunity(site.url());
  startProxy();
  TestClient client(port_);
  for (const std::string target : {"/page", "/chunked"}) {
    auto page = client.request(getRequest(target));
    ASSERT_TRUE(page) << client.error.message();
    EXPECT_NE(page->body().find("orvane-desktop-shell-server-style"), std::string::npos) << target;
    EXPECT_NE(page->body().find("orvane-desktop-shell-settings-script"), std::string::npos) << target;
    // The chunked page gets a length as well, one that counts the added markup.
    EXPECT_EQ((*page)[http::field::content_length], std::to_string(page->body().size())) << target;
    EXPECT_FALSE(page->chunked());
  }
}

TEST_F(StreamingTest, APageThatBreaksOffIsPassedOnCutOffWithOneLogLine) {
  TestSite site([](SiteConnection& c) {
    if (c.readRequest()) {
      // Only 12 of the announced 5000 bytes are sent before the reset.
      c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n<html><head>");
      c.resetConnection();
    }
  });
  chooseCommunity(site.url());
  startProxy();
  TestClient client(port_);
  client.send(getRequest("/page"));
  http::response_parser<http::string_body> parser;
  http::read_header(client.socket(), client.buffer(), parser, client.error);
  ASSERT_FALSE(client.error) << client.error.message();
  EXPECT_EQ(parser.get().result_int(), 200u);  // never turned into an error page
  // The site's own length stays, since no markup was added. It also lets the client notice that
  // the body is short.
  EXPECT_EQ(parser.get()[http::field::content_length], "5000");
  http::read(client.socket(), client.buffer(), parser, client.error);
  EXPECT_TRUE(client.error) << "a cut-off page must not look complete";
  EXPECT_EQ(parser.get().body().find("orvane-desktop-shell"), std::string::npos);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("desktop proxy shell markup injection failed: ")) << lines[0];
}

TEST_F(StreamingTest, AnswersTheWindowsWaitForContinue) {
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto& r) { return okAnswer("got " + r.body()); }));
  chooseCommunity(site.url());
  startProxy();
  TestClient client(port_);
  client.send("POST /form HTTP/1.1\r\nHost: w\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string seenBytes;
  // The client keeps its body back until the interim answer is in, so a proxy that waited for the
  // body first would leave both sides waiting.
  ASSERT_TRUE(readUntil(client, seenBytes, "HTTP/1.1 100 Continue\r\n\r\n"));
  client.send("hello");
  auto answer = client.read();
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->body(), "got hello");
}

// Headers of any size go out whole, in one piece or line by line: a request header beyond the
// room a site connection keeps for one, an answer header beyond the window's write buffer.
TEST_F(StreamingTest, HeadersOfEverySizeArriveWhole) {
  // The four cases pair a short and a long header in each direction, so a failure shows which side
  // it belongs to.
  struct Case {
    std::size_t requestField, answerField;
  } cases[] = {{10, 10}, {20 * 1024, 10}, {10, 40 * 1024}, {20 * 1024, 40 * 1024}};
  RequestLog seen;
  TestSite site(recordingSite(seen, [](const auto& r) {
    // The request itself tells the site how long to make the fields: 40 * 1024 gives two fields of
    // 40960 bytes, 81920 together.
    const std::size_t n = std::stoul(std::string(r["X-Answer-Field"]));
    // Two long fields: over 64 KiB of header, each field within the proxy's limit for one.
    return "HTTP/1.1 200 OK\r\nX-Long-1: " + std::string(n, 'a') + "\r\nX-Long-2: " + std::string(n, 'b') +
           "\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbody";
  }));
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);  // one connection for all: each answer must end where it should
  for (const auto& c : cases) {
    const std::string field(c.requestField, 'r');
    client.send(
        getRequest("/h", "X-Request-Long: " + field + "\r\nX-Answer-Field: " + std::to_string(c.answerField) + "\r\n"));
    http::response_parser<http::string_body> parser;
    // Beast's default header limit is far below the longest answer header here, so without this
    // the client's own parser would refuse it.
    parser.header_limit(1024 * 1024);
    http::read(client.socket(), client.buffer(), parser, client.error);
    ASSERT_FALSE(client.error) << c.requestField << "/" << c.answerField << ": " << client.error.message();
    const auto answer = &parser.get();
    EXPECT_EQ(answer->result_int(), 200u);
    EXPECT_EQ((*answer)["X-Long-1"], std::string(c.answerField, 'a'));
    EXPECT_EQ((*answer)["X-Long-2"], std::string(c.answerField, 'b'));
    EXPECT_EQ(answer->body(), "body");
    // A field of 20480 bytes must reach the site unshortened, and the short one after it must
    // carry nothing over from the longer.
    EXPECT_EQ(seen.last()["X-Request-Long"], field);
    EXPECT_EQ(seen.last()[http::field::host], "127.0.0.1:" + std::to_string(site.port()));
  }
  // All four exchanges used one connection to the site, so no header, however long, left stray
  // bytes behind or forced a new connection.
  EXPECT_EQ(site.connectionCount(), 1);
}

}  // namespace
}  // namespace orvane::testing
