/*
 * A child's end is turned into error text, handed from one thread to another through a one-slot
 * queue, and the child is stopped on request. The queue tests cover polling, a deadline, a
 * blocking wait and a wait cut short by a stop token.
 */
#include "upstream/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The code decides how the status is read: 2 after CLD_EXITED is an exit status, while after
// CLD_KILLED the number is a signal. A clean exit gives no text, and a signal without a name is
// shown by its number.
TEST(ExitErrorText, IsWordedLikeAnExitError) {
  struct Case {
    int code, status;
    std::string text;
  } cases[] = {
      {CLD_EXITED, 0, ""},
      {CLD_EXITED, 2, "exit status 2"},
      {CLD_EXITED, 255, "exit status 255"},
      {CLD_KILLED, SIGKILL, "signal: killed"},
      {CLD_KILLED, SIGINT, "signal: interrupt"},
      {CLD_KILLED, SIGTERM, "signal: terminated"},
      {CLD_KILLED, SIGHUP, "signal: hangup"},
      {CLD_DUMPED, SIGSEGV, "signal: segmentation fault (core dumped)"},
      {CLD_DUMPED, SIGABRT, "signal: aborted (core dumped)"},
      {CLD_KILLED, 40, "signal: signal 40"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitErrorText(c.code, c.status), c.text) << c.code << " " << c.status;
  }
}

TEST(ExitResultQueue, HoldsExactlyOneResult) {
  ExitResultQueue queue;
  EXPECT_FALSE(queue.tryTake());
  EXPECT_TRUE(queue.post(fail(makeError("exit status 2"))));
  EXPECT_FALSE(queue.post(ExitResult{}));  // full: dropped, never blocks
  auto first = queue.tryTake();
  ASSERT_TRUE(first);
  // The outer optional says whether a result was there, the inner value whether the child ended
  // well.
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message, "exit status 2");
  EXPECT_FALSE(queue.tryTake());  // read at most once
  EXPECT_TRUE(queue.post(ExitResult{}));
  // The deadline has already come, yet a result that is waiting is still handed over.
  auto second = queue.takeUntil(Clock::now());
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
}

TEST(ExitResultQueue, TakeUntilGivesUpAtTheDeadline) {
  ExitResultQueue queue;
  const auto deadline = Clock::now() + 50ms;
  EXPECT_FALSE(queue.takeUntil(deadline));
  EXPECT_GE(Clock::now(), deadline);
}

TEST(ExitResultQueue, WakesAWaiterOnAnotherThread) {
  ExitResultQueue queue;
  std::optional<ExitResult> got;
  // A default stop_token can't be stopped, so the post alone ends this wait. The slot keeps the
  // result if the post comes first.
  std::jthread waiter([&](std::stop_token) { got = queue.take(std::stop_token{}); });
  queue.post(fail(makeError("signal: killed")));
  // Joining first makes it valid to read got from this thread.
  waiter.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message, "signal: killed");
}

TEST(ExitResultQueue, AStopEndsTheWaitWithNothing) {
  ExitResultQueue queue;
  // Starts filled, so that finding it empty later proves take() returned nothing.
  std::optional<ExitResult> got = ExitResult{};
  std::stop_source stop;
  std::jthread waiter([&](std::stop_token) { got = queue.take(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(queue.post(ExitResult{}));  // the slot is still free for the result
}

TEST(StopProcess, DoesNothingWithoutAProcess) {
  const auto start = Clock::now();
  stopProcess(nullptr);
  EXPECT_LT(Clock::now() - start, 200ms);  // no pause without a child to stop
}

}  // namespace
}  // namespace orvane
