/*
 * Runs directRequest over tables of sites and window requests and reads back the outgoing header
 * to see which target, Host and marker fields it holds. The site URL goes through the strict
 * parse_uri and the window's target through parseLenientURL, because directRequest takes both
 * already parsed. The header is filled beforehand with the window's own values, so a field that
 * was left as it came shows up as a mismatch.
 */
#include "proxy/forward.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "proxy/rules.h"

namespace orvane {
namespace {

// The site's path goes in front of the request's, and so does its query: "/base?t=1" with "/x?y=1"
// gives "/base/x?t=1&y=1". Escapes such as %2F must survive the join undecoded.
TEST(DirectRequest, JoinsTheRequestOntoTheTarget) {
  struct Case {
    std::string target, request, forwarded, host;
  } cases[] = {
      {"http://127.0.0.1:8000", "/x?y=1", "/x?y=1", "127.0.0.1:8000"},
      {"https://chess.example.org/base", "/x?y=1", "/base/x?y=1", "chess.example.org"},
      {"https://chess.example.org/base", "/", "/base/", "chess.example.org"},
      {"http://h:81/base?t=1", "/x?y=1", "/base/x?t=1&y=1", "h:81"},
      {"http://h/base?t=1", "/x", "/base/x?t=1", "h"},
      {"http://h/base", "/x?", "/base/x?", "h"},
      {"http://h/a%2Fb", "/c%20d?q=%2F", "/a%2Fb/c%20d?q=%2F", "h"},
      {"http://[::1]:8080", "/x", "/x", "[::1]:8080"},
      // A site at its root takes the request's own path and query as they are.
      {"http://h/", "/x", "/x", "h"},
      {"http://h/", "/x?", "/x?", "h"},
      {"http://h", "/", "/", "h"},
      {"http://h", "x?y=1", "/x?y=1", "h"},
      {"http://h", "", "/", "h"},
      {"http://h/?", "/x", "/x", "h"},
      {"http://h/?t=1", "/x?y=1", "/x?t=1&y=1", "h"},
  };
  // The cases need neither stored settings nor a log, so a path that does not exist and a
  // descriptor of -1 are enough.
  appController controller("/nonexistent", -1);
  for (const auto& c : cases) {
    auto target = boost::urls::parse_uri(c.target);
    auto request = parseLenientURL(c.request);
    ASSERT_TRUE(target && request) << c.target << " " << c.request;
    http::request_header<> outgoing;
    outgoing.method(http::verb::get);
    outgoing.target(c.request);
    // The proxy's own address, which must give way to the site's. The port follows only if the URL
    // names one: "h:81" keeps it, "h" has none.
    outgoing.set(http::field::host, "127.0.0.1:5555");
    directRequest(controller, outgoing, *target, *request, "");
    EXPECT_EQ(outgoing.target(), c.forwarded) << c.target << " + " << c.request;
    EXPECT_EQ(outgoing[http::field::host], c.host);
  }
}

// The target goes on as the parsed request reads it, whatever form the window wrote it in.
TEST(DirectRequest, ForwardsTheParsedTargetNotTheWindowsSpelling) {
  struct Case {
    std::string sent, forwarded;
  } cases[] = {
      {"http://127.0.0.1:5555/x", "/x"},
      {"http://127.0.0.1:5555/x?y=1", "/x?y=1"},
      {"/a b", "/a%20b"},
      {"/a b?c d", "/a%20b?c%20d"},
      {"/x?y=1", "/x?y=1"},
  };
  appController controller("/nonexistent", -1);
  auto target = boost::urls::parse_uri("http://127.0.0.1:8000/");
  ASSERT_TRUE(target);
  for (const auto& c : cases) {
    auto request = parseLenientURL(c.sent);
    ASSERT_TRUE(request) << c.sent;
    http::request_header<> outgoing;
    outgoing.method(http::verb::get);
    outgoing.target(c.sent);
    directRequest(controller, outgoing, *target, *request, "");
    // The header still held the raw spelling before the call, so "/a%20b" for "/a b" can only come
    // from the parsed request.
    EXPECT_EQ(outgoing.target(), c.forwarded) << c.sent;
  }
}

TEST(DirectRequest, MarksTheRequestAndDropsItsEncodingChoice) {
  appController controller("/nonexistent", -1);
  http::request_header<> outgoing;
  outgoing.method(http::verb::get);
  outgoing.target("/");
  // Field names match without regard to case, so these two lines are one field given twice. Both
  // must yield to a single line with the value 1.
  outgoing.insert("x-quorlen-desktop", "0");
  outgoing.insert("X-Quorlen-Desktop", "2");
  // insert adds a second line where set would replace the first; dropping the field has to remove
  // both.
  outgoing.insert(http::field::accept_encoding, "gzip, br");
  outgoing.insert(http::field::accept_encoding, "zstd");
  outgoing.insert(http::field::accept, "text/html");
  auto target = boost::urls::parse_uri("http://127.0.0.1:8000");
  directRequest(controller, outgoing, *target, *parseLenientURL("/"), "");
  EXPECT_EQ(outgoing.count("X-Quorlen-Desktop"), 1u);
  EXPECT_EQ(outgoing["X-Quorlen-Desktop"], "1");
  EXPECT_EQ(outgoing.count(http::field::accept_encoding), 0u);
  EXPECT_EQ(outgoing[http::field::accept], "text/html");
}

}  // namespace
}  // namespace orvane
