#include "upstream/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/spawn.h"

namespace orvane {

namespace {

// waitid() on a pidfd; glibc 2.36 has no name for it yet.
constexpr auto kIdTypePidfd = static_cast<idtype_t>(3);

void waitForChild(const std::shared_ptr<LocalServer>& server) {
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(kIdTypePidfd, static_cast<id_t>(server->pidfd.get()), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  const int waitErrno = errno;
  server->collected.store(true);
  if (rc != 0) {
    server->exitResults->post(fail(wrap(systemError(waitErrno), "wait")));
    return;
  }
  const std::string text = exitErrorText(info.si_code, info.si_status);
  server->exitResults->post(text.empty() ? ExitResult{} : fail(makeError(text)));
}

std::vector<char*> cStrings(const std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (const auto& s : list) {
    out.push_back(const_cast<char*>(s.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool ExitResultQueue::post(ExitResult result) {
  {
    std::lock_guard lock(mu_);
    if (slot_) {
      return false;
    }
    slot_ = std::move(result);
  }
  ready_.notify_all();
  return true;
}

std::optional<ExitResult> ExitResultQueue::tryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(slot_, std::nullopt);
}

std::optional<ExitResult> ExitResultQueue::takeUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  ready_.wait_until(lock, deadline, [this] { return slot_.has_value(); });
  return std::exchange(slot_, std::nullopt);
}

std::optional<ExitResult> ExitResultQueue::take(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ready_.wait(lock, stop, [this] { return slot_.has_value(); });
  return std::exchange(slot_, std::nullopt);
}

Result<std::shared_ptr<LocalServer>> startChild(const ChildCommand& command) {
  SpawnSetup setup;
  // A clean signal state: a caller that blocks SIGINT/SIGTERM for its own signal handling must
  // not hand that on, or the child could not be interrupted.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto& fa = setup.actions;
  if (command.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, command.outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, command.outputFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  if (!command.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, command.dir.c_str());
  }

  auto argv = cStrings(command.args);
  auto envp = cStrings(command.env);
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, command.program.c_str(), &fa, &setup.attr, argv.data(), envp.data());
      rc != 0) {
    return fail(systemError(rc));
  }

  // Nobody else collects this child, so its process id stays ours until the waiter reaps it.
  auto server = std::make_shared<LocalServer>();
  server->pid = pid;
  server->pidfd.reset(::pidfd_open(pid, 0));
  if (!server->pidfd) {
    const int openErrno = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(wrap(systemError(openErrno), "pidfd_open"));
  }
  try {
    std::thread([server] { waitForChild(server); }).detach();
  } catch (const std::system_error& e) {
    ::pidfd_send_signal(server->pidfd.get(), SIGKILL, nullptr, 0);
    ::waitpid(pid, nullptr, 0);
    return fail(wrap(systemError(e.code()), "could not start the waiter thread"));
  }
  return server;
}

void stopProcess(const std::shared_ptr<LocalServer>& server, std::chrono::milliseconds pause) {
  if (!server) {
    return;
  }
  // A collected child's pidfd refers to nothing any more, so even a send that races with the
  // waiter cannot reach another process; the flag just skips the useless call.
  auto send = [&server](int sig) {
    if (!server->collected.load() && server->pidfd) {
      (void)::pidfd_send_signal(server->pidfd.get(), sig, nullptr, 0);
    }
  };
  send(SIGINT);
  std::this_thread::sleep_for(pause);
  send(SIGKILL);
}

}  // namespace orvane
