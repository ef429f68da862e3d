// The log lines of refused requests and connections. A hostile page can make the proxy refuse
// as often and with as long a path as it likes, and the log is never rotated: so a refusal
// names only a short, escaped prefix of the path, and refusals are logged at a bounded rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "community/controller.h"
#include "core/rate_gate.h"

namespace orvane {

inline constexpr std::size_t kLoggedPathBytes = 200;

// The path as a refusal logs it: bytes outside printable ASCII as %XX, at most
// kLoggedPathBytes of that, then "...(cut)" when there was more.
std::string loggablePath(std::string_view path);

// Passes at most `perSecond` lines a second to the log; the first line passed after some were
// dropped is preceded by one line saying how many. Safe to share between the proxy's threads.
class RefusalLog {
 public:
  using Clock = RateGate::Clock;

  explicit RefusalLog(std::size_t perSecond = 10) : gate_(perSecond, std::chrono::seconds(1)) {}

  void write(const appController& controller, std::string_view line, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  RateGate gate_;
};

}  // namespace orvane
