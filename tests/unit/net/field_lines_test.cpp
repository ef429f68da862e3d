#include "net/field_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvane::net {
namespace {

namespace http = boost::beast::http;

// The values of the lines `name` means, joined with "|".
std::string valuesOf(const http::fields& fields, FieldName name) {
  std::string joined;
  for (const auto& line : fieldLines(fields, name)) {
    joined += joined.empty() ? "" : "|";
    joined += line.value();
  }
  return joined;
}

// The same lines that Beast's own look-up finds, in the same order, whichever way the name is
// given and however the lines were spelled.
TEST(FieldLinesTest, FindsWhatBeastsLookUpFinds) {
  http::fields fields;
  fields.insert("connection", "a");
  fields.insert("X-Forwarded-For", "10.0.0.1");
  fields.insert(http::field::host, "window");
  fields.insert("CONNECTION", "b");
  fields.insert("x-forwarded-for", "10.0.0.2");
  fields.insert("X-Forwarded-Forx", "not this one");
  fields.insert(http::field::connection, "c");

  struct Case {
    FieldName name;
    std::string_view beastName;
  };
  const Case cases[] = {
      {http::field::connection, "Connection"},
      {std::string_view("cOnNeCtIoN"), "Connection"},
      {std::string_view("X-FORWARDED-FOR"), "X-Forwarded-For"},  // a name Beast has no code for
      {http::field::host, "Host"},
      {http::field::cookie, "Cookie"},
      {std::string_view("X-Absent"), "X-Absent"},
  };
  for (const auto& c : cases) {
    std::string expected;
    std::size_t count = 0;
    for (auto [it, end] = fields.equal_range(c.beastName); it != end; ++it, ++count) {
      expected += expected.empty() ? "" : "|";
      expected += it->value();
    }
    EXPECT_EQ(valuesOf(fields, c.name), expected) << c.beastName;
    EXPECT_EQ(fieldLineCount(fields, c.name), count) << c.beastName;
    const auto* first = firstFieldLine(fields, c.name);
    EXPECT_EQ(first == nullptr ? std::string("(none)") : std::string(first->value()),
              count == 0 ? std::string("(none)") : std::string(fields.find(c.beastName)->value()))
        << c.beastName;
  }
  EXPECT_EQ(valuesOf(fields, http::field::connection), "a|b|c");
  EXPECT_EQ(valuesOf(fields, std::string_view("x-forwarded-for")), "10.0.0.1|10.0.0.2");

  eraseFieldLines(fields, http::field::connection);
  eraseFieldLines(fields, http::field::cookie);  // none there: nothing else goes
  EXPECT_EQ(fieldLineCount(fields, http::field::connection), 0u);
  EXPECT_EQ(std::distance(fields.begin(), fields.end()), 4);
}

}  // namespace
}  // namespace orvane::net
