#include "core/rate_gate.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Seen = std::vector<std::pair<bool, std::size_t>>;

Seen passesAt(RateGate& gate, RateGate::Clock::time_point start, const std::vector<RateGate::Clock::duration>& at) {
  Seen seen;
  for (const auto offset : at) {
    const auto pass = gate.pass(start + offset);
    seen.emplace_back(pass.log, pass.heldBack);
  }
  return seen;
}

TEST(RateGateTest, PassesAFewAPeriodThenSaysHowManyWereHeldBack) {
  const RateGate::Clock::time_point epoch{};
  struct Case {
    const char* name;
    std::size_t perPeriod;
    RateGate::Clock::duration period;
    RateGate::Clock::time_point start;
    std::vector<RateGate::Clock::duration> at;
    Seen expected;
  } cases[] = {
      {"a few a second",
       2,
       1s,
       epoch + 1h,
       {0ms, 1ms, 2ms, 999ms, 1000ms, 1001ms},
       {{true, 0}, {true, 0}, {false, 0}, {false, 0}, {true, 2}, {true, 0}}},
      // The first line opens a period even when the clock reads its very start.
      {"at the clock's epoch", 1, 1min, epoch, {0s, 1s, 60s}, {{true, 0}, {false, 0}, {true, 1}}},
      // A period starts at the first line after the last one ended, not on a fixed beat.
      {"after a quiet spell",
       1,
       1min,
       epoch + 1h,
       {0s, 5min, 5min + 59s, 6min},
       {{true, 0}, {true, 0}, {false, 0}, {true, 1}}},
      {"none at all", 0, 1s, epoch + 1h, {0s, 2s}, {{false, 0}, {false, 0}}},
  };
  for (const auto& c : cases) {
    RateGate gate(c.perPeriod, c.period);
    EXPECT_EQ(passesAt(gate, c.start, c.at), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvane
