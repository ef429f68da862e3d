// The app's own page on the proxy, "/__desktop/tenant": choosing, switching and forgetting
// communities. The proxy offers every request to it first.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/url_view_base.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "community/controller.h"
#include "proxy/selection_page.h"  // kLocalDesktopPath, sanitizeLocalReturnPath

namespace orvane {

namespace http = boost::beast::http;

// The page's script asks here for the address a typed name opens ("?community=..."), answered
// as JSON by the controller's own rules, so its preview is never an approximation.
inline constexpr std::string_view kTenantPreviewPath = "/__desktop/tenant/preview";
// The offline page, once the site answers again, posts here so that the app signs in again
// when the site forgot the session meanwhile; a GET tells whether that is still under way.
inline constexpr std::string_view kSessionCheckPath = "/__desktop/tenant/session";

// True when the request target's path is exactly one of the local paths above or the page's; the proxy then reads
// the whole (small) request body and calls handleLocalDesktopRoute.
bool isLocalDesktopRoute(std::string_view target);

// True when the request's path (decoded) lies below "/__desktop/": the app's own paths, which a
// community's origin never forwards.
bool isDesktopLocalPath(const boost::urls::url_view_base& url);

// The preview endpoint's JSON for a typed name: the community it becomes and the address the
// app opens for it, against the base domain settled at start.
std::string tenantPreviewJSON(std::string_view typed, std::string_view baseDomain);

// The answer to a request for a local path, or nullopt for any other path (nothing written).
std::optional<http::response<http::string_body>> handleLocalDesktopRoute(
    appController& controller, const http::request<http::string_body>& request);

// The answer to a post whose body could not be read (too large, or broken framing): the page,
// with its message that the community name could not be read. `request` is the header
// without the body.
http::response<http::string_body> answerUnreadableLocalPost(const appController& controller,
                                                            const http::request<http::string_body>& request);

// The page itself with status 200: its mode and return path come from the request (the query,
// and for a POST the posted form first), or are the normal mode and "/" without one. A message
// that is not blank is shown above the form.
http::response<http::string_body> serveTenantSelectionPage(const appController& controller,
                                                           const http::request<http::string_body>* request,
                                                           std::string_view errorMessage);

}  // namespace orvane
