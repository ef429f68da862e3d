/*
 * Checks that a plain session key becomes the last component of the per-user data and cache paths,
 * while one with separators, dots, capitals or blanks yields an empty path.
 */
#include <gtest/gtest.h>

#include "window/desktop_parts.h"

namespace orvane {
namespace {

TEST(CommunityStore, OnlyASessionKeyNamesADirectory) {
  const std::string data = std::string(g_get_user_data_dir()) + "/orvane/communities/";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/orvane/communities/";
  for (const std::string key : {"__default__", "acme", "chess-club", "a1"}) {
    EXPECT_EQ(communityDataDir(key), data + key);
    EXPECT_EQ(communityCacheDir(key), cache + key);
  }
  // The explicit length 3 keeps the embedded NUL, which would otherwise end the string at "a".
  for (const std::string& key : std::initializer_list<std::string>{"", ".", "..", "../x", "a/b", "Acme", "a b",
                                                                   "acme\n", std::string("a\0b", 3)}) {
    EXPECT_EQ(communityDataDir(key), "") << key;
    EXPECT_EQ(communityCacheDir(key), "") << key;
  }
}

}  // namespace
}  // namespace orvane
