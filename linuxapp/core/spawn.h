// What starting and ending a child process share: posix_spawn's set-up objects, and the text
// of a child's exit error, in fixed English whatever the locale.
#pragma once

#include <spawn.h>

#include <string>

namespace orvane {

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

// The message of the exit error for a waitid() result (CLD_EXITED / CLD_KILLED / CLD_DUMPED
// with its status): "exit status 2", "signal: killed", ...; empty for a clean exit.
std::string exitErrorText(int code, int status);

}  // namespace orvane
