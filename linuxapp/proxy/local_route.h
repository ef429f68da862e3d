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

// True when the request target's path is exactly the local page's path; the proxy then reads
// the whole (small) request body and calls handleLocalDesktopRoute.
bool isLocalDesktopRoute(std::string_view target);

// True when the request's path (decoded) lies below "/__desktop/": the app's own paths, which a
// community's origin never forwards.
bool isDesktopLocalPath(const boost::urls::url_view_base& url);

// The answer to a request for the local page, or nullopt for any other path (nothing written).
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
