// The desktop layout that every HTML page gets on its way through the proxy: a style block
// that pins the site's sidebar, and a script block that adds "Change community" to the
// site's preferences dialog.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace orvane {

// The style block's id: a page that already holds it anywhere is passed on unchanged.
inline constexpr std::string_view kDesktopShellMarker = "orvane-desktop-shell-server-style";

// The two constant blocks, as injected.
std::string_view desktopShellStyleBlock();
std::string_view desktopShellScriptBlock();

// True when the response's first "Content-Type" value, trimmed and lower-cased, contains
// "text/html": only such responses are read whole and injected.
bool wantsDesktopShellMarkup(const boost::beast::http::fields& headers);

// The page with the style block before the first "</head>" (else in front) and the script
// block before the first "</body>" (else at the end); unchanged when it already holds the
// marker. The caller sets "Content-Length" from the result's size. The page is changed where
// it lies, without a copy, when its string has room for the blocks.
std::string injectDesktopShellMarkup(std::string body);

}  // namespace orvane
