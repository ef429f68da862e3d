#include "net/form.h"

#include <gtest/gtest.h>

namespace orvane::net {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(ParseForm, ReadsPairsLikeAWebServer) {
  struct Case {
    std::string in;
    Fields fields;
  } cases[] = {
      {"", {}},
      {"community=chess-club", {{"community", "chess-club"}}},
      {"community=Chess+Club&settings=1", {{"community", "Chess Club"}, {"settings", "1"}}},
      {"return_to=%2Fchat%3Froom%3D1%23m5", {{"return_to", "/chat?room=1#m5"}}},
      {"a=1&a=2&b=", {{"a", "1"}, {"a", "2"}, {"b", ""}}},
      {"flag", {{"flag", ""}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"=x", {{"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"n%61me=%e2%82%ac", {{"name", "\xe2\x82\xac"}}},
      {"a=%2B+%20", {{"a", "+  "}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
      {"a=caf\xc3\xa9", {{"a", "caf\xc3\xa9"}}},
      {"a= spaced ", {{"a", " spaced "}}},
  };
  for (const auto& c : cases) {
    auto form = parseForm(c.in);
    ASSERT_TRUE(form) << c.in << ": " << form.error().message;
    EXPECT_EQ(form->fields, c.fields) << c.in;
  }
}

TEST(ParseForm, RefusesBadEscapesAndSemicolons) {
  struct Case {
    std::string in, error;
    Fields kept;  // what a partial read still gives
  } cases[] = {
      {"a=%zz", R"(invalid URL escape "%zz")", {}},
      {"a=%4", R"(invalid URL escape "%4")", {}},
      {"a=%", R"(invalid URL escape "%")", {}},
      {"%g1=x&b=2", R"(invalid URL escape "%g1")", {{"b", "2"}}},
      {"a=1;b=2", "invalid semicolon separator in query", {}},
      {"a=1&b=2;&c=3", "invalid semicolon separator in query", {{"a", "1"}, {"c", "3"}}},
      {"a=%zz&b=;", R"(invalid URL escape "%zz")", {}},
      {"a=;&b=%zz", "invalid semicolon separator in query", {}},
  };
  for (const auto& c : cases) {
    auto form = parseForm(c.in);
    ASSERT_FALSE(form) << c.in;
    EXPECT_EQ(form.error().message, c.error) << c.in;

    FormValues partial;
    auto status = appendFormFields(c.in, partial);
    ASSERT_FALSE(status) << c.in;
    EXPECT_EQ(status.error().message, c.error) << c.in;
    EXPECT_EQ(partial.fields, c.kept) << c.in;
  }
}

TEST(FormValues, FirstValueWins) {
  FormValues form;
  ASSERT_TRUE(appendFormFields("settings=1&community=a", form));
  ASSERT_TRUE(appendFormFields("settings=0&return_to=%2Fx", form));
  EXPECT_EQ(form.first("settings"), "1");
  EXPECT_EQ(form.first("return_to"), "/x");
  EXPECT_EQ(form.first("missing"), "");
  EXPECT_TRUE(form.has("community"));
  EXPECT_FALSE(form.has("missing"));
  EXPECT_FALSE(form.has("Settings"));  // names are case-sensitive
}

TEST(EscapeFormComponent, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"/news", "%2Fnews"},
      {"p@ss w+rd&=%", "p%40ss+w%2Brd%26%3D%25"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
      // as the selection page's return path goes in a query
      {"/", "%2F"},
      {"/chat?room=1", "%2Fchat%3Froom%3D1"},
      {"&=+#%", "%26%3D%2B%23%25"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      // the rest of the reserved set, control bytes, DEL and bytes that are not UTF-8
      {"!*'();:@$,/?#[]", "%21%2A%27%28%29%3B%3A%40%24%2C%2F%3F%23%5B%5D"},
      {std::string("\0\t\r\x1f\x7f", 5), "%00%09%0D%1F%7F"},
      {"\x80\xff", "%80%FF"},
      {"  ", "++"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeFormComponent(c.in), c.out) << c.in;
    auto back = unescapeFormComponent(c.out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.in);
  }
}

TEST(EncodeForm, SortsByNameAndRoundTrips) {
  FormValues form;
  form.add("password", " secret pass ");
  form.add("email", "member@example.org");
  form.add("next", "/news");
  const std::string body = encodeForm(form);
  EXPECT_EQ(body, "email=member%40example.org&next=%2Fnews&password=+secret+pass+");

  auto parsed = parseForm(body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first("password"), " secret pass ");
  EXPECT_EQ(parsed->first("email"), "member@example.org");
  EXPECT_EQ(encodeForm({}), "");
}

}  // namespace
}  // namespace orvane::net
