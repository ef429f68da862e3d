/*
 * Pins the growing pause between background sign-in attempts against the number of failures so
 * far.
 */
#include "session/background_sign_in.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using std::chrono::minutes;

// Four failures give 16 minutes; five would give 32 and are cut to 30. Huge counts must not
// overflow.
TEST(BackgroundSignInPause, AMinuteAtLeastDoubledPerFailureUpToHalfAnHour) {
  struct Case {
    int failures;
    std::chrono::milliseconds pause;
  } cases[] = {
      {0, minutes(1)},  {1, minutes(2)},  {2, minutes(4)},   {3, minutes(8)},        {4, minutes(16)},
      {5, minutes(30)}, {6, minutes(30)}, {40, minutes(30)}, {1000000, minutes(30)}, {-1, minutes(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backgroundSignInPause(c.failures), c.pause) << c.failures;
  }
}

}  // namespace
}  // namespace orvane
