// What a presence heartbeat reported to a test: each tick's outcome in order, and whether its
// thread has ended, so that a test waits for ticks or for the end rather than for a guessed time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "session/presence.h"
#include "support/temp_dir.h"

namespace orvane::testing {

class HeartbeatTicks {
 public:
  HeartbeatTicks() = default;
  // A heartbeat stopped during a ping ends once that ping has: waits for it (it was stopped
  // before this goes), so that no report reaches a record that is gone.
  ~HeartbeatTicks() {
    if (reporting_) {
      (void)eventually([this] { return ended(); }, kPresencePingTimeout + std::chrono::seconds(5));
    }
  }
  HeartbeatTicks(const HeartbeatTicks&) = delete;
  HeartbeatTicks& operator=(const HeartbeatTicks&) = delete;

  // `options` reports its ticks and its end here.
  void reportTo(PresenceOptions& options) {
    reporting_ = true;
    options.onTick = [this](PresencePing ping) {
      const std::lock_guard lock(mu_);
      ticks_.push_back(ping);
    };
    options.onEnd = [this] { ended_ = true; };
  }

  [[nodiscard]] std::vector<PresencePing> all() const {
    const std::lock_guard lock(mu_);
    return ticks_;
  }
  [[nodiscard]] std::size_t count() const {
    const std::lock_guard lock(mu_);
    return ticks_.size();
  }
  // The ticks that sent a ping.
  [[nodiscard]] std::size_t sent() const {
    const std::lock_guard lock(mu_);
    return ticks_.size() - static_cast<std::size_t>(std::count(ticks_.begin(), ticks_.end(), PresencePing::kSkipped));
  }
  // True once the heartbeat's thread has left its loop: no ping can start after that.
  [[nodiscard]] bool ended() const { return ended_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<PresencePing> ticks_;
  std::atomic<bool> ended_{false};
  bool reporting_ = false;
};

}  // namespace orvane::testing
