// Signing in again while the app runs: when the heartbeat finds that the site no longer accepts
// the saved session, or the offline page sees the site come back, the app runs the same steps
// as the sign-in at start (validate, then sign in with the stored credentials) on a thread of
// its own, never on the window's or the proxy's threads. Attempts are at least a minute apart,
// and the pause grows after each failure, so a site that keeps refusing is not hammered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "community/controller.h"
#include "session/auto_login.h"

namespace orvane {

inline constexpr std::chrono::milliseconds kBackgroundSignInPause = std::chrono::minutes(1);
inline constexpr std::chrono::milliseconds kBackgroundSignInLongestPause = std::chrono::minutes(30);

// The pause after an attempt before the next may start: a minute after one that did not fail,
// doubled for each failure in a row since, at most half an hour.
std::chrono::milliseconds backgroundSignInPause(int failuresInARow);

using SignInAttempt = std::function<AutoLoginOutcome(appController&, std::string_view upstreamURL)>;
using SignInPause = std::function<std::chrono::milliseconds(int failuresInARow)>;

class BackgroundSignIn;

// Starts the thread that signs in again when asked. It keeps the controller alive while it
// runs. `attempt` is the start-up sign-in and `pause` backgroundSignInPause, unless a test puts
// its own in place.
std::shared_ptr<BackgroundSignIn> startBackgroundSignIn(std::shared_ptr<appController> controller,
                                                        std::string upstreamURL, SignInAttempt attempt = {},
                                                        SignInPause pause = {});

// Asks for a sign-in. It runs at once, or when the pause after the last attempt is over; asking
// again meanwhile adds nothing. A failed attempt is tried again after its pause without being
// asked. Never blocks.
void requestBackgroundSignIn(BackgroundSignIn& signIn);

// True while an attempt is running or about to run (asked for, and not held back by the pause).
bool backgroundSignInBusy(BackgroundSignIn& signIn);

// Ends the thread: at once when it is idle; an attempt under way completes on its own.
// Once this returns no attempt starts. Calling it again does nothing.
void stopBackgroundSignIn(BackgroundSignIn& signIn);

// The one the app runs, for the parts that only learn that the site is back (the proxy's
// local endpoint for the offline page). Null while none runs.
void setAppBackgroundSignIn(std::shared_ptr<BackgroundSignIn> signIn);
std::shared_ptr<BackgroundSignIn> appBackgroundSignIn();

}  // namespace orvane
