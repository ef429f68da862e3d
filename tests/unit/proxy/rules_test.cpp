/*
 * Tests the rules the proxy applies to URLs and header fields, one function at a time and mostly
 * as tables of input and expected output. The URL cases cover lenient parsing, joining and the
 * return path of the selection page. The header cases cover what is removed, appended or refused
 * before a request goes on, and how a site's redirects are brought back onto the proxy. Two
 * helpers convert between field containers and plain lists, so whole headers can be compared at
 * once.
 */
#include "proxy/rules.h"

#include <gtest/gtest.h>

#include <boost/range/iterator_range.hpp>
#include <boost/url/parse.hpp>
#include <optional>

namespace orvane {
namespace {

// Keeps the name's spelling, repeated fields and the container's order, so comparing two lists
// also notices a field that was merged, moved or left over.
std::vector<std::pair<std::string, std::string>> fieldList(const http::fields& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : fields) {
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return out;
}

http::fields makeFields(const std::vector<std::pair<std::string, std::string>>& list) {
  http::fields fields;
  for (const auto& [name, value] : list) {
    // insert keeps repeated names as separate lines, which the cases with two Connection or two
    // Host lines depend on.
    fields.insert(name, value);
  }
  return fields;
}

// A space becomes "+" and other bytes outside letters, digits and "-_.~" become %XX in capitals.
// Escaping works on bytes, so the two bytes of an accented letter give two escapes. An empty path
// leaves return_to present but empty.
TEST(SelectionPageLocation, EscapesTheReturnPathLikeAQueryComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "%2F"},
      {"/chat?room=1", "%2Fchat%3Froom%3D1"},
      {"a b", "a+b"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"&=+#%", "%26%3D%2B%23%25"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(selectionPageLocation(in), "/__desktop/tenant?return_to=" + out) << in;
  }
}

// Scheme and host of an absolute target are dropped, and an empty path turns into "/". A lone "?"
// stays, since a present but empty query differs from none.
TEST(RequestURI, IsTheEscapedPathAndRawQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"/chat?room=1", "/chat?room=1"},
      {"/x?", "/x?"},
      {"/a%2Fb?q=%20", "/a%2Fb?q=%20"},
      {"http://example.org/p?q=1", "/p?q=1"},
      {"http://example.org", "/"},
      // Bytes that browsers leave raw but a URL may not hold are escaped.
      {"/a[b]|c?x=[y]", "/a%5Bb%5D%7Cc?x=%5By%5D"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
  };
  for (const auto& [target, uri] : cases) {
    auto url = parseLenientURL(target);
    ASSERT_TRUE(url) << target;
    EXPECT_EQ(requestURI(*url), uri) << target;
  }
}

// A percent sign without two hex digits makes the whole target unreadable; it is not escaped to
// %25 like the raw bytes in the test before.
TEST(RequestURI, RejectsBrokenEscapes) {
  EXPECT_FALSE(parseLenientURL("/a%zz"));
  EXPECT_FALSE(parseLenientURL("/a%4"));
}

// Whichever way a target is read, it comes out as the URL reference it spells.
TEST(LenientURL, ReadsEveryTargetAsAURLReference) {
  const std::string_view targets[] = {
      "/",         "/a",           "/a?",    "/a?b=1&c",   "/a?b?c", "/a//b", "/a:b",      "/a;p=1?q", "/%41%2F",
      "/a/./../b", "/a#f",         "/a?b#f", "//host/x?y", "//host", "/@x",   "/a?b/c:d@", "a/b",      "?q",
      "",          "http://h:1/x", "/a%zz",  "/a?%zz",     "/a?b%4", "/a b",  "/a?b c",
  };
  for (const auto target : targets) {
    urls::url url;
    // This form writes its result into the caller's url and returns whether it could. The parts
    // compared below are read from that object.
    const auto lenient = parseLenientURL(target, url);
    std::string encoded;
    for (const char c : target) {
      // The strict parser refuses raw spaces, so they are escaped for it first. Nothing else is
      // changed, which means a broken escape such as "/a%zz" has to be refused by both parsers.
      encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    }
    const auto reference = urls::parse_uri_reference(encoded);
    ASSERT_EQ(lenient.has_value(), reference.has_value()) << target;
    // Both refused the target, so there are no parts to compare.
    if (!reference) {
      continue;
    }
    // Equal text is not enough: the parts below show that both split it at the same places. "/a?"
    // has a query that is empty while "/a" has none, and "//host" is an authority, not a path.
    EXPECT_EQ(url.buffer(), reference->buffer()) << target;
    EXPECT_EQ(url.has_authority(), reference->has_authority()) << target;
    EXPECT_EQ(url.encoded_host_and_port(), reference->encoded_host_and_port()) << target;
    EXPECT_EQ(url.encoded_path(), reference->encoded_path()) << target;
    EXPECT_EQ(url.encoded_segments().size(), reference->encoded_segments().size()) << target;
    EXPECT_EQ(url.has_query(), reference->has_query()) << target;
    EXPECT_EQ(url.encoded_query(), reference->encoded_query()) << target;
    EXPECT_EQ(url.encoded_params().size(), reference->encoded_params().size()) << target;
    EXPECT_EQ(url.has_fragment(), reference->has_fragment()) << target;
    EXPECT_EQ(url.encoded_fragment(), reference->encoded_fragment()) << target;
  }
}

// The URI is encoded a second time as a query value, so its own "?" and "=" turn into %3F and %3D
// and cannot end return_to early.
TEST(SelectionPageLocation, CarriesTheRequestURIAsReturnPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/__desktop/tenant?return_to=%2F"},
      {"/chat?room=1", "/__desktop/tenant?return_to=%2Fchat%3Froom%3D1"},
      {"/a b", "/__desktop/tenant?return_to=%2Fa+b"},
  };
  for (const auto& [uri, location] : cases) {
    EXPECT_EQ(selectionPageLocation(uri), location) << uri;
  }
}

// The short HTML link is for GET. HEAD gets the same content type with no body, and POST gets
// neither, but the Location is set for it too.
TEST(RedirectAnswer, HasALinkForGetOnly) {
  const auto get = redirectAnswer(http::verb::get, "/__desktop/tenant?return_to=%2F", http::status::see_other);
  EXPECT_EQ(get.header.result(), http::status::see_other);
  EXPECT_EQ(get.header[http::field::location], "/__desktop/tenant?return_to=%2F");
  EXPECT_EQ(get.header[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/__desktop/tenant?return_to=%2F\">See Other</a>.\n");

  const auto head = redirectAnswer(http::verb::head, "/x", http::status::see_other);
  EXPECT_EQ(head.header[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  const auto post = redirectAnswer(http::verb::post, "/x", http::status::see_other);
  EXPECT_EQ(post.header[http::field::location], "/x");
  EXPECT_EQ(post.header.count(http::field::content_type), 0u);
  EXPECT_EQ(post.body, "");

  // The location lands inside a quoted attribute, so quotes, angle brackets and the ampersand
  // become character references; a raw quote would end the href.
  const auto quoted = redirectAnswer(http::verb::get, "/a?b=\"<&>'", http::status::found);
  EXPECT_EQ(quoted.body, "<a href=\"/a?b=&#34;&lt;&amp;&gt;&#39;\">Found</a>.\n");
}

TEST(PlainTextAnswer, IsTheStandardErrorForm) {
  const auto answer = plainTextAnswer(http::status::bad_gateway, "Orvane desktop proxy error.");
  EXPECT_EQ(answer.header.result(), http::status::bad_gateway);
  // Comparing the full list also proves that no further field is set, a length for instance.
  EXPECT_EQ(fieldList(answer.header),
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain; charset=utf-8"},
                                                              {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(answer.body, "Orvane desktop proxy error.\n");
}

// A slash is added when both sides lack it and one is dropped when both have it: "/base/" with
// "/x" gives "/base/x". Two empty sides still give "/", and escapes are joined as they stand.
TEST(JoinURLPath, PutsExactlyOneSlashBetween) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "/x", "/x"},           {"", "", "/"},
      {"/base", "/x", "/base/x"}, {"/base/", "/x", "/base/x"},
      {"/base", "x", "/base/x"},  {"/base/", "x", "/base/x"},
      {"/base", "/", "/base/"},   {"/a%2Fb", "/c%20d", "/a%2Fb/c%20d"},
  };
  for (const auto& [base, path, joined] : cases) {
    EXPECT_EQ(joinURLPath(base, path), joined) << base << " + " << path;
  }
}

// The ampersand appears only between two non-empty queries, so neither side alone gains a stray
// one.
TEST(JoinQueries, JoinsWithAmpersand) {
  EXPECT_EQ(joinQueries("", ""), "");
  EXPECT_EQ(joinQueries("a=1", ""), "a=1");
  EXPECT_EQ(joinQueries("", "y=1"), "y=1");
  EXPECT_EQ(joinQueries("a=1", "y=1"), "a=1&y=1");
}

// Besides the fixed list, the names that Connection lines carry are removed, whatever their case
// and the spaces around them: "x-other" takes X-Other away. In the last case "Trailers" is kept
// because the listed name is "Trailer", and the forwarding fields are kept as well.
TEST(HopByHop, RemovesTheListAndWhatConnectionNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in, out;
  } cases[] = {
      {{{"Connection", "keep-alive"},
        {"Proxy-Connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Authenticate", "Basic"},
        {"Proxy-Authorization", "Basic eA=="},
        {"TE", "trailers"},
        {"Trailer", "X-Sum"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"Accept", "*/*"}},
       {{"Accept", "*/*"}}},
      {{{"Connection", "X-Private, x-other"},
        {"Connection", " X-Third "},
        {"X-Private", "1"},
        {"X-Other", "2"},
        {"X-Third", "3"},
        {"X-Kept", "4"}},
       {{"X-Kept", "4"}}},
      {{{"Trailers", "x"}, {"X-Forwarded-Host", "h"}, {"Forwarded", "for=x"}, {"X-Forwarded-Proto", "https"}},
       {{"Trailers", "x"}, {"X-Forwarded-Host", "h"}, {"Forwarded", "for=x"}, {"X-Forwarded-Proto", "https"}}},
  };
  for (const auto& c : cases) {
    auto fields = makeFields(c.in);
    removeHopByHopHeaders(fields);
    EXPECT_EQ(fieldList(fields), c.out);
  }
}

// Tokens match without regard to case across repeated lines. What follows a semicolon is not a
// token, so "gzip;q=0.5" holds "gzip" but not "q=0.5".
TEST(HeaderTokens, FindTokensInLists) {
  const auto fields =
      makeFields({{"Te", "gzip;q=0.5, Trailers"}, {"Connection", "keep-alive"}, {"Connection", "Upgrade"}});
  EXPECT_TRUE(headerValuesContainToken(fields, http::field::te, "trailers"));
  EXPECT_TRUE(headerValuesContainToken(fields, http::field::connection, "upgrade"));
  EXPECT_TRUE(headerValuesContainToken(fields, http::field::te, "gzip"));  // its rank is a parameter
  EXPECT_FALSE(headerValuesContainToken(fields, http::field::te, "q=0.5"));
  EXPECT_FALSE(headerValuesContainToken(fields, http::field::upgrade, "websocket"));
}

// Both halves are needed: an Upgrade field that Connection does not name counts for nothing, and
// so does the reverse. Either one alone gives the empty string.
TEST(UpgradeType, NeedsConnectionUpgrade) {
  EXPECT_EQ(upgradeType(makeFields({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}})), "websocket");
  EXPECT_EQ(upgradeType(makeFields({{"Connection", "keep-alive, upgrade"}, {"Upgrade", "h2c"}})), "h2c");
  EXPECT_EQ(upgradeType(makeFields({{"Upgrade", "websocket"}})), "");
  EXPECT_EQ(upgradeType(makeFields({{"Connection", "upgrade"}})), "");
}

// The range runs from 0x20 to 0x7E with both ends included. A tab lies below it, 0x7F just above,
// and empty text passes.
TEST(PrintableAscii, IsSpaceToTilde) {
  EXPECT_TRUE(isPrintableAscii(""));
  EXPECT_TRUE(isPrintableAscii("websocket/13 ~"));
  EXPECT_FALSE(isPrintableAscii("caf\xc3\xa9"));
  EXPECT_FALSE(isPrintableAscii("a\tb"));
  EXPECT_FALSE(isPrintableAscii("\x7f"));
}

// Earlier lines are merged into one in their order, with the new address last. Two lines carrying
// three addresses therefore end as a single line of four.
TEST(ForwardedFor, AppendsAfterEarlierValues) {
  const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> cases[] = {
      {{}, "127.0.0.1"},
      {{{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7, 127.0.0.1"},
      {{{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}, {"x-forwarded-for", "192.0.2.1"}},
       "203.0.113.7, 10.0.0.1, 192.0.2.1, 127.0.0.1"},
  };
  for (const auto& [before, chain] : cases) {
    auto fields = makeFields(before);
    appendForwardedFor(fields, "127.0.0.1");
    EXPECT_EQ(fields.count("X-Forwarded-For"), 1u);
    EXPECT_EQ(fields["X-Forwarded-For"], chain);
  }
}

// A request passes with exactly one Host, or none under HTTP/1.0, and with at most one way of
// stating its body length. A transfer coding must be the single word "chunked", in either case and
// with spaces around it allowed; a longer list fails even where it ends in chunked.
TEST(RequestFraming, FlagsWhatASiteCouldReadDifferently) {
  struct Case {
    unsigned version;
    std::vector<std::pair<std::string, std::string>> fields;
    bool ok;
  } cases[] = {
      {11, {{"Host", "h"}}, true},
      {11, {{"Host", "h"}, {"Transfer-Encoding", "chunked"}}, true},
      {11, {{"Host", "h"}, {"Transfer-Encoding", " Chunked "}}, true},
      {11, {{"Host", "h"}, {"Content-Length", "5"}}, true},
      {10, {}, true},
      {11, {}, false},                                                       // no Host
      {11, {{"Host", "a"}, {"Host", "b"}}, false},                           // two Hosts
      {11, {{"Host", "h"}, {"Transfer-Encoding", "gzip"}}, false},           // not chunked
      {11, {{"Host", "h"}, {"Transfer-Encoding", "gzip, chunked"}}, false},  // a list
      {11, {{"Host", "h"}, {"Transfer-Encoding", "chunked, chunked"}}, false},
      {11, {{"Host", "h"}, {"Transfer-Encoding", "xchunked"}}, false},
      {11, {{"Host", "h"}, {"Transfer-Encoding", "identity"}, {"Transfer-Encoding", "chunked"}}, false},
      {11, {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, false},
  };
  for (const auto& c : cases) {
    http::request_header<> header;
    // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1 and 10 is
    // HTTP/1.0.
    header.version(c.version);
    for (const auto& [name, value] : c.fields) {
      header.insert(name, value);
    }
    const auto problem = requestFramingProblem(header);
    EXPECT_EQ(!problem.has_value(), c.ok)
        << (problem ? *problem : "no problem") << " for case with " << c.fields.size() << " fields";
  }
}

// Scheme, host and port become the proxy's, while user info, path, query and fragment are kept.
// Backslashes count as slashes up to the query, where they are escaped instead:
// "\\example.org\next?a=\" ends in "/next?a=%5C". Relative locations and schemes like mailto stay
// as they are.
TEST(RewriteProxyRedirect, BringsAbsoluteRedirectsBackOntoTheProxy) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.org/next?a=1#f", "http://127.0.0.1:4567/next?a=1#f"},
      {"http://other.example:8443/next", "http://127.0.0.1:4567/next"},
      {"  https://example.org  ", "http://127.0.0.1:4567"},
      {"https://user:pw@example.org/x", "http://user:pw@127.0.0.1:4567/x"},
      {"https://[2001:db8::1]:8443/x", "http://127.0.0.1:4567/x"},
      {"/next", "/next"},
      {"next?a=1", "next?a=1"},
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      // What a browser reads as another host, though it lacks the usual "scheme://".
      {"//example.org/next", "http://127.0.0.1:4567/next"},
      {"\\\\example.org\\next?a=\\", "http://127.0.0.1:4567/next?a=%5C"},
      {"/\\example.org/next", "http://127.0.0.1:4567/next"},
      {"https:evil.example/x", "http://127.0.0.1:4567/x"},
      {"HTTPS:/evil.example/x", "http://127.0.0.1:4567/x"},
      {"wss:\\\\evil.example\\x", "http://127.0.0.1:4567/x"},
      {"http:\\\\evil.example/x", "http://127.0.0.1:4567/x"},
      {"ht\ttps://evil.example/x", "http://127.0.0.1:4567/x"},
      // The page's own scheme with fewer than two slashes is a path of the proxy.
      {"http:next", "http:next"},
      {"http:/next", "http:/next"},
      // Leading elsewhere but not readable: dropped rather than passed on.
      {"http://[::1", ""},
      {"https://example.org/%zz", ""},
      // Read leniently, this has a path glued to the authority; rewritten it would move the port (4567 -> 45670).
      {"https://[::1]0/x", ""},
  };
  for (const auto& [location, rewritten] : cases) {
    http::response_header<> response;
    response.set(http::field::location, location);
    rewriteProxyRedirect(response, "127.0.0.1:4567");
    // Reading a field that is absent gives empty text, so the cases expecting "" are those where
    // the location was dropped.
    EXPECT_EQ(response[http::field::location], rewritten) << location;
  }
}

// A missing Location must not be created, and one made of blanks must be neither dropped nor
// filled with the proxy's address.
TEST(RewriteProxyRedirect, LeavesAnswersWithoutLocationAlone) {
  http::response_header<> response;
  response.set(http::field::content_type, "text/html");
  rewriteProxyRedirect(response, "127.0.0.1:4567");
  EXPECT_EQ(response.count(http::field::location), 0u);

  http::response_header<> blank;
  blank.set(http::field::location, "   ");
  // A copy, because the field's value is a view into storage that the call may change.
  const std::string before(blank[http::field::location]);
  rewriteProxyRedirect(blank, "127.0.0.1:4567");
  EXPECT_EQ(blank.count(http::field::location), 1u);
  EXPECT_EQ(blank[http::field::location], before);
}

// A second Location line is removed even if the first needs no rewriting, so the client is left
// with one line to follow.
TEST(RewriteProxyRedirect, UsesTheFirstLocationOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.org/first", "http://127.0.0.1:4567/first"},
      {"/first", "/first"},  // a relative first line does not let a second one through
      {"https:evil.example/first", "http://127.0.0.1:4567/first"},
  };
  for (const auto& [first, kept] : cases) {
    http::response_header<> response;
    response.insert(http::field::location, first);
    response.insert(http::field::location, "https://evil.example/second");
    rewriteProxyRedirect(response, "127.0.0.1:4567");
    EXPECT_EQ(response.count(http::field::location), 1u) << first;
    EXPECT_EQ(response[http::field::location], kept) << first;
  }
}

TEST(UnsupportedTargetStatus, AnswersTunnelsAndServerWideOptionsLocally) {
  struct Case {
    http::verb method;
    std::string target;
    std::optional<http::status> status;
  };
  const Case cases[] = {
      {http::verb::connect, "evil.example:443", http::status::method_not_allowed},
      {http::verb::options, "*", http::status::bad_request},
      {http::verb::get, "*", http::status::bad_request},
      {http::verb::options, "/x", std::nullopt},
      {http::verb::get, "/*", std::nullopt},
  };
  for (const auto& c : cases) {
    http::request_header<> header;
    header.method(c.method);
    header.target(c.target);
    EXPECT_EQ(unsupportedTargetStatus(header), c.status) << c.target;
  }
}

}  // namespace
}  // namespace orvane
