// The community selection page as plain data and markup: what the route handler knows about
// the request and the settings goes in, the finished HTML document comes out. Nothing here
// touches the controller, so the page can be rendered and checked on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

inline constexpr std::string_view kLocalDesktopPath = "/__desktop/tenant";

// One entry of the recent list as the page shows it; the empty slug is the main community.
struct RecentCommunityItem {
  std::string slug;
  std::string label;  // display label, e.g. "Chess Club"
  std::string host;   // host label, e.g. "chess-club.example.org"
  bool current = false;
};

struct TenantSelectionPage {
  bool settingsMode = false;
  std::string returnPath = "/";  // already sanitised
  std::string currentSlug;
  std::string currentLabel;
  std::string previewHost;
  std::string baseDomain;
  std::vector<RecentCommunityItem> recent;  // in list order
  std::string errorMessage;                 // shown when not blank
};

// The whole HTML document; every outside value is escaped for its place.
std::string renderTenantSelectionPage(const TenantSelectionPage& page);

// "&", "<", ">", "'" and '"' as "&amp;", "&lt;", "&gt;", "&#39;" and "&#34;".
std::string htmlEscape(std::string_view text);

// A double-quoted script string literal that cannot end the surrounding script element:
// quotes, backslashes, control characters, "<" and the two line separators are escaped.
std::string scriptStringLiteral(std::string_view text);

// Longer return paths are not kept: no page of the site has one, and the redirect after a save
// could not carry it.
inline constexpr std::size_t kMaxReturnPathBytes = 8 * 1024;

// "/" unless `raw` is a local path outside the selection page, at most kMaxReturnPathBytes long.
// A path that a browser would read as another host ("//host", "/\host", also once the redirect
// has cleaned it) gives "/".
std::string sanitizeLocalReturnPath(std::string_view raw);

// The "Location" the standard redirect writes for a local target: the path cleaned of dot
// segments and doubled slashes (a trailing slash kept), the query kept, non-ASCII bytes
// percent-encoded. A target that does not parse as a URL is only percent-encoded.
std::string localRedirectLocation(std::string_view target);

}  // namespace orvane
