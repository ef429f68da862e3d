/*
 * Builds the attributes and an ordered list of file actions, starts the program with posix_spawn,
 * and opens a pidfd for it. The caller polls or signals through that pidfd and must finally hand
 * it to reapChild, whose code and status exitErrorText turns into a message. spawnChild itself
 * reaps only when the pidfd cannot be opened, as the caller then has nothing to wait on.
 */
#include "core/spawn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <array>
#include <cerrno>
#include <string_view>

extern char** environ;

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

// The number is the index: 9 gives "killed". Numbers outside the table, such as real-time signals,
// become "signal 34".
std::string signalName(int sig) {
  if (sig > 0 && static_cast<std::size_t>(sig) < kSignalNames.size()) {
    return std::string(kSignalNames[static_cast<std::size_t>(sig)]);
  }
  return fmt::format("signal {}", sig);
}

// The pointers borrow from `list`, which must stay alive and unchanged while they are used. The
// closing null marks the end of the array for posix_spawn.
std::vector<char*> cStrings(const std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (const auto& s : list) {
    out.push_back(const_cast<char*>(s.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

// The duplicate made by dup2 lacks close-on-exec, so a pipe end created with that flag still
// reaches the program.
void addStream(posix_spawn_file_actions_t& actions, int fd, int target, int nullMode) {
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, fd, target);
  } else {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullMode, 0);
  }
}

}  // namespace

Result<SpawnedChild> spawnChild(const ChildSpec& spec) {
  SpawnSetup setup;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so clearing the mask alone would not be enough.
  for (const int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto& fa = setup.actions;
  // Actions run in the order they are added: the streams must be duplicated before the closing
  // step below, which takes their source descriptors away.
  addStream(fa, spec.stdinFd, STDIN_FILENO, O_RDONLY);
  addStream(fa, spec.stdoutFd, STDOUT_FILENO, O_WRONLY);
  addStream(fa, spec.stderrFd, STDERR_FILENO, O_WRONLY);
  // Descriptors another thread opened without close-on-exec are not handed on either.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  // The directory changes before the program is executed, so a relative program path is resolved
  // from `dir`.
  if (!spec.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  }

  auto argv = cStrings(spec.args);
  std::vector<char*> envp;
  if (spec.env) {
    envp = cStrings(*spec.env);
  }
  SpawnedChild child;
  // posix_spawn returns the error number directly; errno is not the place to look.
  if (const int rc = ::posix_spawn(&child.pid, spec.program.c_str(), &fa, &setup.attr, argv.data(),
                                   spec.env ? envp.data() : environ);
      rc != 0) {
    return fail(systemError(rc));
  }
  child.pidfd.reset(::pidfd_open(child.pid, 0));
  if (!child.pidfd) {
    // Saved first, because the kill and the wait below may overwrite errno.
    const int openErrno = errno;
    ::kill(child.pid, SIGKILL);  // still ours: nothing has reaped it
    ::waitpid(child.pid, nullptr, 0);
    return fail(wrap(systemError(openErrno), "pidfd_open"));
  }
  return child;
}

// Blocks without a time limit and works once per child, since collecting it leaves nothing for a
// second wait. The descriptor remains the caller's to close.
Result<siginfo_t> reapChild(int pidfd) {
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(kIdTypePidfd, static_cast<id_t>(pidfd), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return fail(wrap(systemError(errno), "wait"));
  }
  return info;
}

// `code` decides what `status` means: an exit status for CLD_EXITED, a signal number for the other
// two. CLD_DUMPED with 11 gives "signal: segmentation fault (core dumped)".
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
