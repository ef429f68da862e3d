// The local development server as a child process: starting it with exactly the streams,
// directory and environment we choose, a waiter thread that collects its exit (and nothing
// else's: the toolkit has children of its own), and stopping it through a pidfd, so that a
// signal can never reach a process that has taken over a recycled process id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "core/spawn.h"

namespace orvane {

// How a child ended: success for exit status 0, else the exit error, worded "exit status 2",
// "signal: killed", "signal: interrupt", ... (a failed wait gives "wait: <cause>").
using ExitResult = Status;

// A queue with room for exactly one exit result. Posting never blocks; the one result is read
// at most once, by the readiness wait or later by the app's local-server watcher.
class ExitResultQueue {
 public:
  // False (and the result dropped) when the queue already holds one.
  bool post(ExitResult result);
  // Takes the result if it is there, without waiting.
  std::optional<ExitResult> tryTake();
  // Waits for the result until `deadline`; nothing when the deadline came first.
  std::optional<ExitResult> takeUntil(std::chrono::steady_clock::time_point deadline);
  // Waits for the result until `stop` is requested; nothing when the stop came first.
  std::optional<ExitResult> take(const std::stop_token& stop);

 private:
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::optional<ExitResult> slot_;
};

// A started child: its process id, a pidfd for signalling it, and the queue its waiter posts
// the exit result into.
struct LocalServer {
  pid_t pid = -1;
  UniqueFd pidfd;
  std::shared_ptr<ExitResultQueue> exitResults = std::make_shared<ExitResultQueue>();
  std::atomic<bool> collected{false};  // set by the waiter once it has reaped the child
};

// What to run: the program (a path, not searched), its whole argument list (the first being
// the program itself), the working directory, the complete environment, and the descriptor
// that receives standard output and standard error (-1: the null device).
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::string dir;
  std::vector<std::string> env;
  int outputFd = -1;
};

// Starts the child (standard input from the null device, every other descriptor closed, the
// signal mask cleared, in our own process group) and its waiter thread.
Result<std::shared_ptr<LocalServer>> startChild(const ChildCommand& command);

inline constexpr std::chrono::milliseconds kStopPause{200};

// SIGINT to the child alone, a pause, then SIGKILL. Nothing is sent once the waiter has
// collected the child, but the pause happens all the same. A null handle does nothing.
void stopProcess(const std::shared_ptr<LocalServer>& server, std::chrono::milliseconds pause = kStopPause);

}  // namespace orvane
