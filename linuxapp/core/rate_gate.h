// How often something a stranger can repeat at will (a hostile page, another account) may make
// the log speak: at most a few lines per period, and the next line that passes learns how many
// were held back meanwhile. Not synchronised: a gate shared between threads is guarded by its owner.
#pragma once

#include <chrono>
#include <cstddef>

namespace orvane {

class RateGate {
 public:
  using Clock = std::chrono::steady_clock;

  RateGate(std::size_t perPeriod, Clock::duration period) : perPeriod_(perPeriod), period_(period) {}

  struct Pass {
    bool log = false;          // this line may be logged
    std::size_t heldBack = 0;  // lines held back since the last one that passed
  };
  // The first call starts a period; a call a whole period after its start starts the next.
  Pass pass(Clock::time_point now = Clock::now());

 private:
  std::size_t perPeriod_;
  Clock::duration period_;
  bool started_ = false;
  Clock::time_point periodStart_{};
  std::size_t inPeriod_ = 0;
  std::size_t heldBack_ = 0;
};

}  // namespace orvane
