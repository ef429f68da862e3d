// Signing out sticks: when the site ends the session in answer to something the member did in
// the window, the member signed out of that community, and its stored credentials go, so the
// next start does not sign in again by itself. A session the site drops on its own (an answer
// that refuses the request) is not a sign-out: the credentials stay for the next sign-in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "community/controller.h"
#include "net/blocking_pool.h"

namespace orvane {

// What an answer does to the session cookie.
enum class SessionCookieChange {
  kNone,   // it sets no session cookie
  kSet,    // it sets a session
  kEnded,  // it sets the session empty, or already expired (Max-Age <= 0, Expires in the past)
};

// The change the first session cookie line of `response` makes, judged at `now`.
SessionCookieChange sessionCookieChange(const boost::beast::http::fields& response,
                                        std::chrono::system_clock::time_point now);

// The seconds since the epoch of a cookie date ("Thu, 01 Jan 1970 00:00:00 GMT", the older
// "Thursday, 01-Jan-70 00:00:00 GMT" and the like), or nullopt when it names no date.
std::optional<std::int64_t> cookieDateSeconds(std::string_view text);

// True when an answer with `status` that makes `change` is the member signing out: the session
// ended on an answer that did not refuse the request (a refusal, 4xx or 5xx, is the site
// dropping the session by itself).
bool isMemberSignOut(unsigned status, SessionCookieChange change);

// The member signed out of the community `tenantKey`: its stored credentials are removed (on
// `blocking`, since the store runs a child process and removes files) and the log says so.
boost::asio::awaitable<void> forgetSignedOutMember(appController& controller, net::BlockingPool& blocking,
                                                   std::string tenantKey);

// The response hook's step: forgets the member of `tenantKey` when the answer is a sign-out.
boost::asio::awaitable<void> noticeSignOut(appController& controller, net::BlockingPool& blocking,
                                           const boost::beast::http::response_header<>& answer, std::string tenantKey);

}  // namespace orvane
