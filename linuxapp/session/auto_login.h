// Automatic sign-in at start-up: before the window exists, the current community's saved
// session is checked with the site, and when there is none or the site no longer accepts it,
// the app signs in with the stored credentials and saves the new session. Both requests go
// straight to the site (not through the app's proxy) on a fresh client each time; every
// outcome is logged or silent, and start-up carries on in every case.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "community/controller.h"
#include "core/error.h"
#include "session/credentials.h"

namespace orvane {

// Each request's whole exchange ends within its bound.
inline constexpr std::chrono::seconds kSessionValidationTimeout{8};
inline constexpr std::chrono::seconds kCredentialLoginTimeout{12};

// The address to sign in to: in developer mode the default upstream (trimmed), otherwise the
// chosen community's hosted address, or "" when no community has been chosen.
Result<std::string> autoLoginUpstreamURL(const appController& controller, std::string_view defaultUpstreamURL);

// Asks the site whether `sessionID` still signs the member in: yes for 200 and 204, no for
// 302, 303, 401 and 403, an error for any other answer or a failed exchange. An empty address
// or session is a no, without any request.
Result<bool> savedSessionStillValid(std::string_view upstreamURL, std::string_view sessionID);

// Signs in with the credentials and returns the session the site sets, whatever the status.
Result<std::string> performCredentialLogin(std::string_view upstreamURL, const storedLoginCredentials& credentials);

// Where attemptAutoLogin finds the stored credentials.
using StoredCredentialLoader = std::function<Result<storedLoginCredentials>(const appController&)>;

// How an automatic sign-in ended.
enum class AutoLoginOutcome {
  kNothingToDo,    // no community chosen, or no credentials stored
  kStillSignedIn,  // the saved session is still accepted
  kSignedIn,       // a new session is saved
  kFailed,         // the address, the credentials or the sign-in failed (logged)
};

// Once at start-up, on the main thread, after the proxy address is recorded: validates the
// saved session, and signs in again with the stored credentials when it is missing or refused.
// The background sign-in runs the same steps while the app runs.
AutoLoginOutcome attemptAutoLogin(appController& controller, std::string_view defaultUpstreamURL,
                                  const StoredCredentialLoader& loadCredentials = loadStoredLoginCredentials);

}  // namespace orvane
