/*
 * Checks quoting, trimming and decoding of UTF-8 text, mainly at the edges: control characters,
 * wide spaces and bytes that form no valid character.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https:///x", R"("https:///x")"},  {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},    {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""}, {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out) << c.in;
  }
}

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\u3000 acme \xc2\xa0\n"), "acme");
  EXPECT_EQ(trimSpace("\xe2\x80\x83"), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
  EXPECT_EQ(trimSpace("x\xff"), "x\xff");  // a stray byte is not space
  EXPECT_EQ(trimSpace(""), "");
}

TEST(DecodeUtf8, InvalidBytesBecomeReplacementOneByteAtATime) {
  // The bytes e2 82 begin a three-byte character that ff breaks off, so e2, 82 and ff each give
  // one replacement, moving pos from 1 to 4.
  const std::string text = "a\xe2\x82\xff\xf0\x9f\x98\x80";
  std::size_t pos = 0;
  EXPECT_EQ(decodeUtf8(text, pos), U'a');
  EXPECT_EQ(decodeUtf8(text, pos), kReplacementChar);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(decodeUtf8(text, pos), kReplacementChar);
  EXPECT_EQ(decodeUtf8(text, pos), kReplacementChar);
  EXPECT_EQ(decodeUtf8(text, pos), U'\U0001F600');
  EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace orvane
