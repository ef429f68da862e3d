// Cookie headers, byte for byte: which cookies a request's "Cookie" lines and a response's
// "Set-Cookie" lines hold, and rebuilding a request's Cookie header with one cookie set.
// Names are compared exactly (case matters); pieces that break the rules are skipped.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::net {

struct Cookie {
  std::string name;
  std::string value;  // without the pair of double quotes that wrapped it, if any
};

// The cookies of the request's Cookie header lines, in order.
std::vector<Cookie> readRequestCookies(const boost::beast::http::fields& request);
// The cookies of Cookie header lines given as text, in order.
std::vector<Cookie> readCookieLines(const std::vector<std::string_view>& lines);

// The cookie a Set-Cookie line sets, or nullopt when the line breaks the rules. Attributes
// (expiry, Max-Age, Domain, Path, flags) are not read.
std::optional<Cookie> readSetCookie(std::string_view line);
// The cookies the response's Set-Cookie lines set, in order; rejected lines are left out.
std::vector<Cookie> readSetCookies(const boost::beast::http::fields& response);

// The Cookie header that holds `name` set to `value` and every other readable cookie of
// `lines` in its place; nullopt when the trimmed name or value is empty (nothing to set).
std::optional<std::string> upsertedCookieHeader(const std::vector<std::string_view>& lines, std::string_view name,
                                                std::string_view value);

// Sets the cookie `name` to `value` in the request: the rebuilt header becomes its only Cookie
// header. Does nothing when the trimmed name or value is empty.
void upsertRequestCookie(boost::beast::http::fields& request, std::string_view name, std::string_view value);

}  // namespace orvane::net
