// What a presence heartbeat reported to a test: each tick's outcome in order, and whether its
// thread has ended, so that a test waits for ticks or for the end rather than for a guessed time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "session/presence.h"

namespace orvane::testing {

class HeartbeatTicks {
 public:
  // `options` reports its ticks and its end here; this must outlive the heartbeat's thread.
  void reportTo(PresenceOptions& options) {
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
};

}  // namespace orvane::testing
