/*
 * Turns a clock reading into a local timestamp and writes it with the message to a descriptor the
 * caller owns; neither function keeps state between calls.
 */
#include "core/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace orvane {

std::string logTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&secs, &local);
  std::string zone = "Z";
  if (local.tm_gmtoff != 0) {
    const long offset = local.tm_gmtoff;
    // The sign is taken off before dividing, so it appears once: an offset of -12600 seconds is
    // 210 minutes and gives "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, zone);
}

void writeLogLine(int fd, std::string_view message) {
  if (fd < 0) {
    return;
  }
  const std::string line = fmt::format("[{}] {}\n", logTimestamp(std::chrono::system_clock::now()), message);
  // O_APPEND makes each write land whole at the end; retry only an interrupted call.
  while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace orvane
