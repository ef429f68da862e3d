#include "session/presence.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/thread_name.h"
#include "net/cookie.h"
#include "net/http_client.h"
#include "session/session_cookie.h"

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// The heartbeat's shared state. The thread may outlive the stop (a ping finishing), so it
// owns its share of this and reaches the controller only under `mu` while not stopped.
struct Heartbeat {
  std::mutex mu;
  std::condition_variable wake;
  bool stopped = false;
  bool pinging = false;  // a ping is on its way, outside `mu`
  bool nudged = false;   // ping at once, off the rhythm
};

// The heartbeat's thread. Stopping it waits for it to end unless a ping is on its way: that
// one finishes on its own (within the ping's time limit) rather than hold up the app's exit.
// Waiting otherwise means that no thread of ours is still ending while the process exits.
class HeartbeatThread {
 public:
  HeartbeatThread(std::shared_ptr<Heartbeat> beat, std::thread thread)
      : beat_(std::move(beat)), thread_(std::move(thread)) {}
  ~HeartbeatThread() { stop(); }
  HeartbeatThread(const HeartbeatThread&) = delete;
  HeartbeatThread& operator=(const HeartbeatThread&) = delete;

  void pingNow() {
    {
      const std::lock_guard lock(beat_->mu);
      beat_->nudged = true;
    }
    beat_->wake.notify_all();
  }

  void stop() {
    bool busy = false;
    {
      const std::lock_guard lock(beat_->mu);
      beat_->stopped = true;
      busy = beat_->pinging;
    }
    beat_->wake.notify_all();
    if (!thread_.joinable()) {
      return;
    }
    if (busy) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  std::shared_ptr<Heartbeat> beat_;
  std::thread thread_;
};

// The ping to send now, or nullopt when there is nothing to send.
std::optional<net::HttpRequest> presencePing(const appController& controller) {
  const std::string proxyURL = controller.desktopProxyURL();
  const std::string session = controller.savedSession();
  if (proxyURL.empty() || session.empty()) {
    return std::nullopt;
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = proxyURL + "/api/mobile/ping";
  request.headers.insert(boost::beast::http::field::cache_control, "no-store");
  net::upsertRequestCookie(request.headers, kSessionCookieName, session);
  return request;
}

PresencePing sendPresencePing(const net::HttpRequest& request, std::chrono::milliseconds timeout) {
  net::HttpClient client;
  client.timeout = timeout;
  client.followRedirects = true;
  client.keepBodyBytes = 0;  // read to its end and dropped
  auto response = client.send(request);
  return presenceOutcome(response ? std::optional<int>(response->status) : std::nullopt);
}

void runHeartbeat(const std::shared_ptr<Heartbeat>& beat, const appController& controller,
                  const PresenceOptions& options) {
  const std::chrono::milliseconds period = options.period;
  const Clock::time_point start = Clock::now();
  std::int64_t ticks = 0;
  bool nudge = false;
  for (;;) {
    std::optional<net::HttpRequest> ping;
    {
      std::unique_lock lock(beat->mu);
      if (beat->stopped) {
        return;
      }
      ping = presencePing(controller);
      beat->pinging = ping.has_value();
    }
    const PresencePing outcome = ping ? sendPresencePing(*ping, options.pingTimeout) : PresencePing::kSkipped;
    if (outcome == PresencePing::kRefused && options.onSessionRefused) {
      options.onSessionRefused();
    }
    if (options.onTick) {
      options.onTick(outcome);
    }
    // The next tick on the fixed rhythm from the start; a tick missed while a ping ran is
    // dropped, so pings never pile up; a ping asked for off the rhythm leaves it where it was.
    const auto elapsed = Clock::now() - start;
    ticks = std::max(nudge ? ticks : ticks + 1, static_cast<std::int64_t>(elapsed / period) + 1);
    std::unique_lock lock(beat->mu);
    beat->pinging = false;
    if (beat->wake.wait_until(lock, start + ticks * period, [&beat] { return beat->stopped || beat->nudged; }) &&
        beat->stopped) {
      return;
    }
    nudge = beat->nudged;
    beat->nudged = false;
  }
}

}  // namespace

void pingDesktopPresence(const appController& controller, std::chrono::milliseconds timeout) {
  if (auto ping = presencePing(controller)) {
    (void)sendPresencePing(*ping, timeout);
  }
}

std::function<void()> startNativePresenceHeartbeat(const appController& controller, std::chrono::milliseconds period) {
  PresenceOptions options;
  options.period = period;
  return startNativePresenceHeartbeat(controller, std::move(options));
}

PresencePing presenceOutcome(std::optional<int> status) {
  if (!status || *status == 502 || *status == 504) {
    return PresencePing::kFailed;
  }
  return *status == 401 || *status == 403 ? PresencePing::kRefused : PresencePing::kAccepted;
}

std::function<void()> startNativePresenceHeartbeat(const appController& controller, PresenceOptions options) {
  return startPresenceHeartbeat(controller, std::move(options)).stop;
}

PresenceHeartbeat startPresenceHeartbeat(const appController& controller, PresenceOptions options) {
  auto beat = std::make_shared<Heartbeat>();
  auto thread = std::make_shared<HeartbeatThread>(beat, std::thread([beat, &controller, options = std::move(options)] {
                                                    nameThisThread("presence");
                                                    runHeartbeat(beat, controller, options);
                                                    if (options.onEnd) {
                                                      options.onEnd();
                                                    }
                                                  }));
  return {[thread] { thread->stop(); }, [thread] { thread->pingNow(); }};
}

}  // namespace orvane
