#include "net/cookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_client.h"

namespace orvane::net {
namespace {

namespace http = boost::beast::http;

std::string show(const std::vector<Cookie>& cookies) {
  std::string out;
  for (const auto& c : cookies) {
    out += "[" + c.name + "|" + c.value + "]";
  }
  return out;
}

http::fields withCookieLines(const std::vector<std::string>& lines) {
  http::fields fields;
  for (const auto& line : lines) {
    fields.insert(http::field::cookie, line);
  }
  return fields;
}

std::vector<std::string> cookieLinesOf(const http::fields& fields) {
  std::vector<std::string> lines;
  for (auto it = fields.find(http::field::cookie); it != fields.end() && it->name() == http::field::cookie; ++it) {
    lines.emplace_back(it->value());
  }
  return lines;
}

TEST(RequestCookies, ReadByTheRules) {
  struct Case {
    std::vector<std::string> lines;
    std::string cookies;
  } cases[] = {
      {{"a=1; b=2"}, "[a|1][b|2]"},
      {{"  a=1 ;\tb=2\r\n"}, "[a|1][b|2]"},
      {{"a=1", "b=2"}, "[a|1][b|2]"},
      {{"a= 1 ;flag"}, "[a| 1][flag|]"},  // bare name: empty value
      {{";;a=1;; ;"}, "[a|1]"},           // empty pieces skipped
      {{"a=x=y"}, "[a|x=y]"},             // split at the first "="
      {{"a=\"q v\""}, "[a|q v]"},         // one pair of quotes goes
      {{"a=\"\""}, "[a|]"},
      {{"a=\""}, ""},                               // a lone quote is a stray quote
      {{"a=\"\"x\"\""}, ""},                        // inner quote after stripping
      {{"a=b\\c; d=1"}, "[d|1]"},                   // backslash
      {{"a=\xc3\xa9; d=1"}, "[d|1]"},               // non-ASCII
      {{"a=b\x7f"}, ""},                            // DEL
      {{"bad name=1; (x)=2; =3; ok=4"}, "[ok|4]"},  // names must be tokens
      {{" a b =1"}, ""},
      {{"Tallowmer_Session=x"}, "[Tallowmer_Session|x]"},
      {{"!#$%&'*+-.^_`|~=t"}, "[!#$%&'*+-.^_`|~|t]"},
      {{""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(readRequestCookies(withCookieLines(c.lines))), c.cookies) << c.lines.front();
  }
}

TEST(SetCookie, ReadsTheFirstPairOnly) {
  struct Case {
    std::string line;
    std::optional<std::string> name;
    std::string value;
  } cases[] = {
      {"tallowmer_session=abc; Path=/; HttpOnly", "tallowmer_session", "abc"},
      {"  tallowmer_session=abc  ; Path=/", "tallowmer_session", "abc"},
      {"tallowmer_session=; Max-Age=0", "tallowmer_session", ""},
      {"tallowmer_session=\" a b \"; Path=/", "tallowmer_session", " a b "},
      {"tallowmer_session=v; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "tallowmer_session", "v"},
      {"tallowmer_session", std::nullopt, ""},  // the first pair needs "="
      {"tallowmer_session=a\\b", std::nullopt, ""},
      {"tallowmer_session=a\"b", std::nullopt, ""},
      {"tallowmer_session=\xc3\xa9", std::nullopt, ""},
      {"=v", std::nullopt, ""},
      {"bad name=v", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto cookie = readSetCookie(c.line);
    ASSERT_EQ(cookie.has_value(), c.name.has_value()) << c.line;
    if (cookie) {
      EXPECT_EQ(cookie->name, *c.name) << c.line;
      EXPECT_EQ(cookie->value, c.value) << c.line;
    }
  }
}

TEST(SetCookie, ResponseLinesInOrderWithoutTheRejectedOnes) {
  http::fields response;
  response.insert(http::field::set_cookie, "a=1; Path=/");
  response.insert(http::field::set_cookie, "tallowmer_session=x\\y");
  response.insert(http::field::content_type, "text/plain");
  response.insert(http::field::set_cookie, "tallowmer_session=\"v\"");
  EXPECT_EQ(show(readSetCookies(response)), "[a|1][tallowmer_session|v]");
}

TEST(UpsertRequestCookie, RebuildsOneHeader) {
  struct Case {
    std::vector<std::string> lines;
    std::string name;
    std::string value;
    std::vector<std::string> after;
  } cases[] = {
      {{"a=1; tallowmer_session=old; b=2"}, "tallowmer_session", "new", {"a=1; tallowmer_session=new; b=2"}},
      {{"tallowmer_session=x; a=1; tallowmer_session=y"}, "tallowmer_session", "z", {"tallowmer_session=z; a=1"}},
      {{"a=1", "b=2"}, "tallowmer_session", "v", {"a=1; b=2; tallowmer_session=v"}},
      {{"Tallowmer_Session=x"}, "tallowmer_session", "v", {"Tallowmer_Session=x; tallowmer_session=v"}},
      {{}, "tallowmer_session", "v", {"tallowmer_session=v"}},
      {{"a= 1 ;flag"}, "tallowmer_session", "v", {"a=1; flag=; tallowmer_session=v"}},
      {{"q=\"x y\"; bad=a\\b; n=\xc3\xa9; s=\"; t=1"}, "tallowmer_session", "v", {"q=x y; t=1; tallowmer_session=v"}},
      {{"a=1"}, "  tallowmer_session ", " v ", {"a=1; tallowmer_session=v"}},
      // Nothing to set: the request keeps its lines as they are.
      {{"a=1", "bad=a\\b"}, "tallowmer_session", "  ", {"a=1", "bad=a\\b"}},
      {{"a=1"}, " ", "v", {"a=1"}},
  };
  for (const auto& c : cases) {
    http::fields request = withCookieLines(c.lines);
    upsertRequestCookie(request, c.name, c.value);
    EXPECT_EQ(cookieLinesOf(request), c.after) << (c.lines.empty() ? "(none)" : c.lines.front());
  }
}

TEST(UpsertRequestCookie, ClientRequestKeepsItsOtherHeaders) {
  HttpRequest request;
  request.headers.insert("cookie", "a=1");
  request.headers.insert("Cache-Control", "no-store");
  request.headers.insert("COOKIE", "tallowmer_session=old");
  upsertRequestCookie(request.headers, "tallowmer_session", "new");
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& line : request.headers) {
    lines.emplace_back(line.name_string(), line.value());
  }
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].first, "Cache-Control");
  EXPECT_EQ(lines[1].first, "Cookie");
  EXPECT_EQ(lines[1].second, "a=1; tallowmer_session=new");
}

}  // namespace
}  // namespace orvane::net
