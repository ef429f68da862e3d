// The app's log: one append-only file shared by every thread. Each line is composed whole
// and handed to the file in a single write, so concurrent lines never interleave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvane {

// Local time in RFC 3339 form with whole seconds: "Z" in UTC, else "+hh:mm" / "-hh:mm".
std::string logTimestamp(std::chrono::system_clock::time_point when);

// "[<timestamp>] <message>\n" in one write to `fd`; does nothing when fd < 0.
// A failed write is ignored.
void writeLogLine(int fd, std::string_view message);

}  // namespace orvane
