// Sign-in capture: the credentials of a sign-in post that the proxy forwards, read from its
// form body (which then goes on to the site byte for byte, from memory), and their save once
// the site's answer sets a session. A capture lives from one request to its answer and is never
// stored as such; the password is never logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view_base.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "community/controller.h"
#include "core/error.h"
#include "net/blocking_pool.h"
#include "net/body.h"
#include "net/transport.h"

namespace orvane {

// The most of a sign-in body held for the capture; a larger body streams on uncaptured.
inline constexpr std::size_t kMaxLoginBodyBytes = std::size_t{1} << 20;

struct capturedLoginSubmission {
  std::string Identifier;  // the "email" field, trimmed
  std::string Password;    // the "password" field exactly as sent
};

// What a capture leaves behind for the exchange: the credentials, when the request was a
// sign-in post that carried both, and the body the request now forwards in place of the
// window's (null while the window's own body still goes on untouched).
struct LoginCapture {
  std::optional<capturedLoginSubmission> submission;
  std::unique_ptr<net::BodyReader> forwardedBody;
};

// True only for the method exactly "POST" and the path exactly "/login" (the query plays no
// part; "/login/" and "/Login" do not count).
bool isLoginSubmission(std::string_view method, const boost::urls::url_view_base& url);

// Reads the credentials of a sign-in post about to be forwarded. `url` is the address the
// window posted to; `request` is the outgoing request, whose body (when read) is replaced by
// the same bytes held in `capture`, with their exact length. Any other request is left alone.
// The error says why nothing was captured (an unreadable or oversized body, a malformed form);
// the request is forwarded all the same, its bytes unchanged.
boost::asio::awaitable<Status> captureLoginSubmission(const boost::urls::url_view_base& url,
                                                      net::OutgoingRequest& request, LoginCapture& capture);

// Stores the captured credentials for the community `tenantSlug` (the one the sign-in was
// sent to) when the answer set a non-empty session (`session`, the answer's session cookie).
// The store runs a child process and writes files, so it runs on `blocking`; a failure is
// logged.
boost::asio::awaitable<void> saveCapturedLogin(appController& controller, net::BlockingPool& blocking,
                                               const std::optional<capturedLoginSubmission>& submission,
                                               std::string_view session, std::string_view tenantSlug);

// Where saveCapturedLogin stores credentials: saveStoredLoginCredentials unless a test put its
// own recorder in place. Either is given a stand-in of the controller whose current community
// is the sign-in's. Returns the saver that was in place; null restores the store.
using LoginCredentialSaver =
    std::function<Status(const appController&, std::string_view identifier, std::string_view password)>;
LoginCredentialSaver replaceLoginCredentialSaverForTests(LoginCredentialSaver saver);

}  // namespace orvane
