/*
 * The unread count a page shows is worked out in two steps: a number is read from the start of its
 * title, then weighed against the badge the page set itself.
 */
#include "window/badge.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

// Spaces may come before the parenthesis but not inside it, and anything other than digits there
// means no count. Zero is a count, not a missing one.
TEST(BadgeCountFromTitle, ACountInParenthesesAtTheStart) {
  struct Case {
    std::string title;
    std::optional<std::int64_t> count;
  } cases[] = {
      {"(3) Chat", 3},
      {"(12)Inbox", 12},
      {"  (0) Chat", 0},
      {"(1234567) Busy", 1234567},
      {"Chat", std::nullopt},
      {"", std::nullopt},
      {"Chat (3)", std::nullopt},  // only at the start
      {"() Chat", std::nullopt},
      {"(3", std::nullopt},
      {"(-3) Chat", std::nullopt},
      {"(3.5) Chat", std::nullopt},
      {"(9+) Chat", std::nullopt},
      {"( 3) Chat", std::nullopt},
      {"(9999999999999999) Chat", std::nullopt},  // no count that large
  };
  for (const auto& c : cases) {
    EXPECT_EQ(badgeCountFromTitle(c.title), c.count) << c.title;
  }
}

// The title's count is used only when the page set no badge: 3 beats a title's 9. A zero from the
// title hides the count, while a badge without a number stays visible with zero.
TEST(LauncherCountFor, ThePagesBadgeWinsOverItsTitle) {
  struct Case {
    PageBadge badge;
    LauncherCount shown;
  } cases[] = {
      {{}, {0, false}},
      {{std::nullopt, false, 4}, {4, true}},
      {{std::nullopt, false, 0}, {0, false}},
      {{3, false, std::nullopt}, {3, true}},
      {{3, false, 9}, {3, true}},
      {{0, true, 9}, {0, true}},  // a badge without a count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcherCountFor(c.badge), c.shown);
  }
}

}  // namespace
}  // namespace orvane
