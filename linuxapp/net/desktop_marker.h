// The header that tells a site a request comes from the desktop app: the proxy sets it on every
// request it forwards, whatever the window sent, and the app's own requests to the site carry it.
#pragma once

#include <string_view>

namespace orvane::net {

inline constexpr std::string_view kDesktopMarkerHeader = "X-Quorlen-Desktop";
inline constexpr std::string_view kDesktopMarkerValue = "1";

}  // namespace orvane::net
