#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "session/presence.h"

namespace orvane {
namespace {

TEST(PresenceOutcomeTest, WhatAnAnswerToAPingSays) {
  const std::vector<std::pair<std::optional<int>, PresencePing>> cases = {
      {std::nullopt, PresencePing::kFailed},  // no answer in time
      {502, PresencePing::kFailed},           // the proxy could not reach the site
      {504, PresencePing::kFailed},          {401, PresencePing::kRefused},
      {403, PresencePing::kRefused},         {200, PresencePing::kAccepted},
      {204, PresencePing::kAccepted},        {404, PresencePing::kAccepted},  // the site answered
      {500, PresencePing::kAccepted},        {503, PresencePing::kAccepted},
  };
  for (const auto& [status, outcome] : cases) {
    EXPECT_EQ(presenceOutcome(status), outcome) << status.value_or(0);
  }
}

}  // namespace
}  // namespace orvane
