// The count on the app's launcher icon: what the community's pages set through the Badging API
// (navigator.setAppBadge / clearAppBadge), or, for a page that sets none, the count its title
// starts with ("(3) Chat"), as many sites show unread messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

// The count a title starts with: "(N)" with N a whole number, after optional white space;
// nullopt for any other title.
std::optional<std::int64_t> badgeCountFromTitle(std::string_view title);

// What the launcher shows for one page: the badge the page set wins over its title's count;
// a page's badge of 0 (or a cleared one) shows nothing.
struct PageBadge {
  std::optional<std::int64_t> set;  // set by the page (0 after a flag-only badge)
  bool flag = false;                // setAppBadge() without a count
  std::optional<std::int64_t> fromTitle;
};
struct LauncherCount {
  std::int64_t count = 0;
  bool visible = false;
  friend bool operator==(const LauncherCount&, const LauncherCount&) = default;
};
LauncherCount launcherCountFor(const PageBadge& badge);

}  // namespace orvane
