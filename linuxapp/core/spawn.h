// Starting and ending a child process, the one way both kinds of child (the local server and
// the short-lived helper programs) are run: posix_spawn with exactly the streams, directory and
// environment given, a clean signal state and no other descriptor, watched through a pidfd so
// that a signal can never reach a process that took over a recycled process id; and the text of
// a child's exit error, in fixed English whatever the locale.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace orvane {

// waitid() on a pidfd; glibc 2.36 has no name for it yet.
inline constexpr auto kIdTypePidfd = static_cast<idtype_t>(3);

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// What to start: the program (a path, not searched), its whole argument list (the first being
// the name it is given), the complete environment (none: the app's own), the working directory
// (empty: the app's own), and what its three standard streams are (-1: the null device).
struct ChildSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;
  std::string dir;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

// A started child: its process id and the pidfd that signals and reaps it. Nobody else collects
// it, so the process id stays its own until it is reaped.
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Starts the child with its signal mask cleared and SIGINT, SIGTERM, SIGPIPE and SIGCHLD at their
// defaults (what the app blocks or ignores is not the child's business), and every descriptor
// but its three streams closed. A failure to start is the system's cause; a child that cannot be
// watched is killed and reaped at once, and the error is "pidfd_open: <cause>".
Result<SpawnedChild> spawnChild(const ChildSpec& spec);

// Waits for the child to end and collects it; a failed wait is "wait: <cause>".
Result<siginfo_t> reapChild(int pidfd);

// The message of the exit error for a waitid() result (CLD_EXITED / CLD_KILLED / CLD_DUMPED
// with its status): "exit status 2", "signal: killed", ...; empty for a clean exit.
std::string exitErrorText(int code, int status);

}  // namespace orvane
