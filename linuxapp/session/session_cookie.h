// The session cookie's steps between the site's messages and the controller: reading the
// session a response sets, saving it for the current community, and putting the saved session
// into a forwarded request. The rules for reading cookie headers are net/cookie's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

#include "community/controller.h"
#include "net/blocking_pool.h"

namespace orvane {

inline constexpr std::string_view kSessionCookieName = "tallowmer_session";

// The trimmed value of the first session cookie the response sets (empty when it sets none,
// or sets it empty); later session lines are not looked at.
std::string responseSessionCookie(const boost::beast::http::fields& response);

// Saves the first session cookie the response sets for the current community (an empty value
// removes the community's saved session); does nothing when the response sets none. The
// settings file is written on `blocking`, and this completes once it has been written, so the
// window's next request meets the new session.
boost::asio::awaitable<void> captureSessionFromResponse(appController& controller, net::BlockingPool& blocking,
                                                        const boost::beast::http::fields& response);

// The same for the community `tenantSlug`, whichever community is current by the time the
// answer comes: a request is bound to its community when it starts.
boost::asio::awaitable<void> captureSessionFromResponse(appController& controller, net::BlockingPool& blocking,
                                                        const boost::beast::http::fields& response,
                                                        std::string_view tenantSlug);

// Puts the current community's saved session into the request's cookies, unless the request
// already carries exactly that session or nothing is saved.
void applySavedSessionCookie(const appController& controller, boost::beast::http::fields& request);

// The session step of a request bound to the community `tenantSlug`: the session the window
// sent of its own is never forwarded (the window never holds the real one, so whatever it
// sends was planted by a page), and the community's saved session, if any, takes its place.
void attachCommunitySession(const appController& controller, boost::beast::http::fields& request,
                            std::string_view tenantSlug);

// Removes every cookie named exactly `name` from the request's Cookie header (rebuilt like
// upsertRequestCookie does); a request without one is left alone.
void removeRequestCookie(boost::beast::http::fields& request, std::string_view name);

// Removes the Set-Cookie lines that set the session cookie, once the session steps have read
// them: the proxy keeps the session, and the window's cookie jar never holds it.
void stripSessionSetCookies(boost::beast::http::fields& response);

}  // namespace orvane
