/*
 * Turns paths into bounded, printable log text and passes refusal lines through a rate gate shared
 * by the calling threads.
 */
#include "proxy/refusal_log.h"

#include <fmt/format.h>

namespace orvane {

std::string loggablePath(std::string_view path) {
  std::string escaped;
  escaped.reserve(std::min(path.size(), kLoggedPathBytes) + 16);
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const std::string piece = (byte < 0x21 || byte > 0x7e) ? fmt::format("%{:02X}", byte) : std::string(1, c);
    // Tested per whole piece, so an escape is never split: with 199 bytes held, "%0A" would make
    // 202, and the marker follows instead.
    if (escaped.size() + piece.size() > kLoggedPathBytes) {
      return escaped + "...(cut)";
    }
    escaped += piece;
  }
  return escaped;
}

void RefusalLog::write(const appController& controller, std::string_view line, Clock::time_point now) {
  RateGate::Pass pass;
  {
    // Guards only the gate; logging happens after the lock is released.
    std::lock_guard lock(mu_);
    pass = gate_.pass(now);
  }
  if (!pass.log) {
    return;
  }
  if (pass.heldBack > 0) {
    controller.logf("desktop proxy dropped {} refusal log lines", pass.heldBack);
  }
  controller.logf("{}", line);
}

}  // namespace orvane
