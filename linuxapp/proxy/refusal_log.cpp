#include "proxy/refusal_log.h"

#include <fmt/format.h>

namespace orvane {

std::string loggablePath(std::string_view path) {
  std::string escaped;
  escaped.reserve(std::min(path.size(), kLoggedPathBytes) + 16);
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const std::string piece = (byte < 0x21 || byte > 0x7e) ? fmt::format("%{:02X}", byte) : std::string(1, c);
    if (escaped.size() + piece.size() > kLoggedPathBytes) {
      return escaped + "...(cut)";
    }
    escaped += piece;
  }
  return escaped;
}

void RefusalLog::write(const appController& controller, std::string_view line, Clock::time_point now) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (now - windowStart_ >= std::chrono::seconds(1)) {
      windowStart_ = now;
      inWindow_ = 0;
    }
    if (inWindow_ == perSecond_) {
      ++dropped_;
      return;
    }
    ++inWindow_;
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    controller.logf("desktop proxy dropped {} refusal log lines", dropped);
  }
  controller.logf("{}", line);
}

}  // namespace orvane
