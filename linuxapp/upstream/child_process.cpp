#include "upstream/child_process.h"

#include <signal.h>

// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <system_error>
#include <thread>

#include "core/spawn.h"
#include "core/thread_name.h"

namespace orvane {

namespace {

void waitForChild(const std::shared_ptr<LocalServer>& server) {
  const auto info = reapChild(server->pidfd.get());
  server->collected.store(true);
  if (!info) {
    server->exitResults->post(fail(info.error()));
    return;
  }
  const std::string text = exitErrorText(info->si_code, info->si_status);
  server->exitResults->post(text.empty() ? ExitResult{} : fail(makeError(text)));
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

std::optional<ExitResult> ExitResultQueue::take(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  ready_.wait(lock, stop, [this] { return slot_.has_value(); });
  return std::exchange(slot_, std::nullopt);
}

Result<std::shared_ptr<LocalServer>> startChild(const ChildCommand& command) {
  // Standard input from the null device; output and errors both into the log, or nowhere.
  auto child = spawnChild(ChildSpec{.program = command.program,
                                    .args = command.args,
                                    .env = command.env,
                                    .dir = command.dir,
                                    .stdinFd = -1,
                                    .stdoutFd = command.outputFd,
                                    .stderrFd = command.outputFd});
  if (!child) {
    return fail(child.error());
  }
  auto server = std::make_shared<LocalServer>();
  server->pid = child->pid;
  server->pidfd = std::move(child->pidfd);
  try {
    std::thread([server] {
      nameThisThread("child-waiter");
      waitForChild(server);
    }).detach();
  } catch (const std::system_error& e) {
    ::pidfd_send_signal(server->pidfd.get(), SIGKILL, nullptr, 0);
    (void)reapChild(server->pidfd.get());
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
