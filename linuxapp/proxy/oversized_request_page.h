// The page a community's origin answers when the window's request is over the header limit,
// which is what a community that stored too many or too large cookies causes on every later
// request: it says so in plain words, offers to clear that community's site data (the window
// intercepts the navigation and does it) and links to the selection page on the proxy
// address, so that the member is never locked in.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The window's own action: a top-level navigation to this path on a community's origin clears
// that community's web data and reloads. The proxy never serves it.
inline constexpr std::string_view kClearSiteDataPath = "/__desktop/clear-site-data";

// The whole HTML document for the community `communityName` (its display label);
// `selectionPageAddress` is the selection page's full address on the proxy address.
std::string oversizedRequestPage(std::string_view communityName, std::string_view selectionPageAddress);

}  // namespace orvane
