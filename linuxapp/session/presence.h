// The presence heartbeat: while the app runs, a plain thread pings the site's presence
// endpoint through the app's own proxy, at once and then on a fixed rhythm, so the site sees
// the member as present while the page is idle. Every outcome is silent.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "community/controller.h"

namespace orvane {

inline constexpr std::chrono::milliseconds kPresencePeriod = std::chrono::seconds(45);
// A ping's whole exchange, redirects included, ends within this.
inline constexpr std::chrono::milliseconds kPresencePingTimeout = std::chrono::seconds(8);

// What one tick of the heartbeat came to.
enum class PresencePing {
  kSkipped,   // no proxy address or no saved session: nothing sent
  kFailed,    // the site was not reached: no answer in time, or the proxy's 502 or 504
  kAccepted,  // the site answered, and did not refuse the session
  kRefused,   // the site answered 401 or 403: it no longer accepts the saved session
};

struct PresenceOptions {
  std::chrono::milliseconds period = kPresencePeriod;
  std::chrono::milliseconds pingTimeout = kPresencePingTimeout;
  // Called on the heartbeat's thread after a ping the site refused; must not block long.
  std::function<void()> onSessionRefused;
  // Called on the heartbeat's thread after every tick, for tests that wait for one.
  std::function<void(PresencePing)> onTick;
  // Called on the heartbeat's thread as it ends, for tests that wait until no ping can follow.
  std::function<void()> onEnd;
};

// What the answer to a ping says, by its status; nullopt is no answer at all. The proxy answers
// 502 when it cannot reach the site and 504 when the site does not answer in time.
PresencePing presenceOutcome(std::optional<int> status);

// The heartbeat's controls: `stop` as below, and `pingNow`, which pings at once (the network
// came back, the computer woke up) without changing the rhythm. Both are safe from any thread.
struct PresenceHeartbeat {
  std::function<void()> stop;
  std::function<void()> pingNow;
};

// One ping: a POST of "/api/mobile/ping" to the proxy with the saved session; nothing is sent
// while the proxy address or the saved session is empty. Tests pass a shorter time-out.
void pingDesktopPresence(const appController& controller, std::chrono::milliseconds timeout = kPresencePingTimeout);

// Starts the heartbeat and returns its stop operation. Stopping waits for the heartbeat's
// thread to end, except while a ping is on its way: that one completes on its own. Once the stop
// operation has returned, no ping starts and the heartbeat no longer touches the controller.
// Calling it again does nothing; dropping the operation uncalled stops the heartbeat too.
std::function<void()> startNativePresenceHeartbeat(const appController& controller,
                                                   std::chrono::milliseconds period = kPresencePeriod);
std::function<void()> startNativePresenceHeartbeat(const appController& controller, PresenceOptions options);
PresenceHeartbeat startPresenceHeartbeat(const appController& controller, PresenceOptions options);

}  // namespace orvane
