#include "core/spawn.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <string_view>

namespace orvane {

namespace {

// Signal names as the exit errors spell them: fixed English text, whatever the locale.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

std::string signalName(int sig) {
  if (sig > 0 && static_cast<std::size_t>(sig) < kSignalNames.size()) {
    return std::string(kSignalNames[static_cast<std::size_t>(sig)]);
  }
  return fmt::format("signal {}", sig);
}

}  // namespace

std::string exitErrorText(int code, int status) {
  switch (code) {
    case CLD_EXITED:
      return status == 0 ? std::string() : fmt::format("exit status {}", status);
    case CLD_KILLED:
      return "signal: " + signalName(status);
    case CLD_DUMPED:
      return "signal: " + signalName(status) + " (core dumped)";
    default:
      return fmt::format("unexpected wait result {} ({})", code, status);
  }
}

}  // namespace orvane
