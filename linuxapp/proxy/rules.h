// The proxy's HTTP rules as plain functions over messages: the selection-page redirect, the
// standard answers, the URL join of the request director, the hop-by-hop headers, the
// forwarded-for chain, protocol upgrades, request framing checks and the redirect rewrite.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

namespace http = boost::beast::http;
namespace urls = boost::urls;

// A request target or a Location read the way browsers and servers read them: bytes that
// may not appear in a URL (space, quotes, non-ASCII, ...) are percent-encoded first.
Result<urls::url> parseLenientURL(std::string_view text);
// The same, written over `url`, whose room is reused; `url` is unchanged when `text` does not parse.
Status parseLenientURL(std::string_view text, urls::url& url);

// The request's URI as servers report it: the escaped path ("/" when empty), then "?" and the
// raw query when the target has one.
std::string requestURI(const urls::url_view_base& target);

// Where the gate sends a request before any community is chosen: the request's URI goes along
// as the form-encoded "return_to" value.
std::string selectionPageLocation(std::string_view requestURI);

// An answer with its header and whole body.
struct PlainAnswer {
  http::response_header<> header;
  std::string body;
};

// The standard redirect: "Location" and, for GET, a short HTML body with the link.
PlainAnswer redirectAnswer(http::verb method, std::string_view location, http::status status);
// The standard plain-text error answer: the text and a line feed.
PlainAnswer plainTextAnswer(http::status status, std::string_view text);

// Joins two paths with exactly one slash between them (an empty first path leaves the second).
std::string joinURLPath(std::string_view base, std::string_view path);
// The target's query and the request's query joined by "&", or whichever is not empty.
std::string joinQueries(std::string_view targetQuery, std::string_view requestQuery);

// True when any of the `name` header lines lists `token` (comma-separated, case-insensitive).
bool headerValuesContainToken(const http::fields& fields, http::field name, std::string_view token);
// The protocol a message asks to switch to: "Upgrade" when "Connection" lists "upgrade".
std::string upgradeType(const http::fields& fields);
// True when every byte is printable ASCII (space to "~"); the empty text counts.
bool isPrintableAscii(std::string_view text);
// Removes the hop-by-hop headers and every header that "Connection" names.
void removeHopByHopHeaders(http::fields& fields);
// Appends the window's address to "X-Forwarded-For" after the values already there.
void appendForwardedFor(http::fields& fields, std::string_view clientAddress);

// Why a request's framing cannot be trusted (so it must not reach the site), or nullopt.
// Checks what the HTTP parser accepts but a site might read differently.
std::optional<std::string> requestFramingProblem(const http::request_header<>& header);

// The local answer for a request target that names no page: 405 for CONNECT (a tunnel through
// the proxy) and 400 for "OPTIONS *" (a question about the server itself); nullopt otherwise.
std::optional<http::status> unsupportedTargetStatus(const http::request_header<>& header);

// A "Location" as a browser on one of the proxy's pages reads it (the URL standard's rules for
// "http:" pages): `text` is the value cleaned of what a browser ignores, and, when it leads
// off the page's host, in the "scheme://authority/..." form ("https:host/x" and "//host/x"
// included, backslashes read as slashes).
struct BrowserLocation {
  std::string text;
  bool leavesPage = false;  // false for a reference relative to the page's host
};
BrowserLocation readLocationAsBrowser(std::string_view location);

// Brings an absolute redirect back onto the proxy. Only the first "Location" is kept. Read the
// way a browser reads it, one that leads to another host gets the scheme "http" and the
// proxy's host and port, keeping its user information, path, query and fragment; one that
// cannot be brought back is dropped. Relative references stay as they are, and an opaque one
// ("mailto:...") is written back unchanged.
void rewriteProxyRedirect(http::response_header<>& response, std::string_view proxyHost);

}  // namespace orvane
