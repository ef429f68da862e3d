/*
 * Counts calls in a window that a call opens; the held-back total outlives windows until a passing
 * call takes it.
 */
#include "core/rate_gate.h"

#include <utility>

namespace orvane {

RateGate::Pass RateGate::pass(Clock::time_point now) {
  if (!started_ || now - periodStart_ >= period_) {
    started_ = true;
    periodStart_ = now;
    inPeriod_ = 0;
  }
  if (inPeriod_ >= perPeriod_) {
    ++heldBack_;
    return {};
  }
  ++inPeriod_;
  return {true, std::exchange(heldBack_, 0)};
}

}  // namespace orvane
