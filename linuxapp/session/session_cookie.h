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

// Puts the current community's saved session into the request's cookies, unless the request
// already carries exactly that session or nothing is saved.
void applySavedSessionCookie(const appController& controller, boost::beast::http::fields& request);

}  // namespace orvane
