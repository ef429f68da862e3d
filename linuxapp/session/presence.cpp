#include "session/presence.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
  request.headers.push_back({"Cache-Control", "no-store"});
  net::upsertRequestCookie(request, kSessionCookieName, session);
  return request;
}

void sendPresencePing(const net::HttpRequest& request) {
  net::HttpClient client;
  client.timeout = kPresencePingTimeout;
  client.followRedirects = true;
  client.keepBodyBytes = 0;  // read to its end and dropped
  (void)client.send(request);
}

void runHeartbeat(const std::shared_ptr<Heartbeat>& beat, const appController& controller,
                  std::chrono::milliseconds period) {
  const Clock::time_point start = Clock::now();
  std::int64_t ticks = 0;
  for (;;) {
    std::optional<net::HttpRequest> ping;
    {
      std::unique_lock lock(beat->mu);
      if (beat->stopped) {
        return;
      }
      ping = presencePing(controller);
    }
    if (ping) {
      sendPresencePing(*ping);
    }
    // The next tick on the fixed rhythm from the start; a tick missed while a ping ran is
    // dropped, so pings never pile up.
    const auto elapsed = Clock::now() - start;
    ticks = std::max(ticks + 1, static_cast<std::int64_t>(elapsed / period) + 1);
    std::unique_lock lock(beat->mu);
    if (beat->wake.wait_until(lock, start + ticks * period, [&beat] { return beat->stopped; })) {
      return;
    }
  }
}

}  // namespace

void pingDesktopPresence(const appController& controller) {
  if (auto ping = presencePing(controller)) {
    sendPresencePing(*ping);
  }
}

std::function<void()> startNativePresenceHeartbeat(const appController& controller, std::chrono::milliseconds period) {
  auto beat = std::make_shared<Heartbeat>();
  std::thread([beat, &controller, period] { runHeartbeat(beat, controller, period); }).detach();
  return [beat] {
    {
      const std::lock_guard lock(beat->mu);
      beat->stopped = true;
    }
    beat->wake.notify_all();
  };
}

}  // namespace orvane
