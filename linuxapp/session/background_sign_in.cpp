#include "session/background_sign_in.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/thread_name.h"

namespace orvane {

using Clock = std::chrono::steady_clock;

// With a one minute start and a thirty minute limit, 0 failures give 1 minute, 1 gives 2, 4 give
// 16, and 5 reach 32, which is cut to 30. The loop stops doubling at the limit, so a long run of
// failures cannot overflow the value.
std::chrono::milliseconds backgroundSignInPause(int failuresInARow) {
  std::chrono::milliseconds pause = kBackgroundSignInPause;
  for (int i = 0; i < failuresInARow && pause < kBackgroundSignInLongestPause; ++i) {
    pause *= 2;
  }
  return std::min(pause, kBackgroundSignInLongestPause);
}

// The mutex guards every other field, and both sides read and write them only while holding it.
struct BackgroundSignInState {
  std::mutex mu;
  std::condition_variable wake;
  bool stopped = false;
  bool pending = false;
  bool running = false;
  int failures = 0;
  Clock::time_point nextAllowed{};  // the first attempt may run at once
};

class BackgroundSignIn {
 public:
  BackgroundSignIn(std::shared_ptr<appController> controller, std::string upstreamURL, SignInAttempt attempt,
                   SignInPause pause)
      : state_(std::make_shared<BackgroundSignInState>()) {
    if (!pause) {
      pause = backgroundSignInPause;
    }
    thread_ = std::thread([state = state_, controller = std::move(controller), upstreamURL = std::move(upstreamURL),
                           attempt = std::move(attempt), pause = std::move(pause)] {
      nameThisThread("sign-in-again");
      run(*state, *controller, upstreamURL, attempt, pause);
    });
  }
  ~BackgroundSignIn() { stop(); }
  BackgroundSignIn(const BackgroundSignIn&) = delete;
  BackgroundSignIn& operator=(const BackgroundSignIn&) = delete;

  void request() {
    {
      // Setting the flag under the lock means the thread either sees it before it waits or is
      // already waiting when the notification comes; no request is lost.
      const std::lock_guard lock(state_->mu);
      state_->pending = true;
    }
    state_->wake.notify_all();
  }

  bool busy() {
    const std::lock_guard lock(state_->mu);
    // During the pause after a failure a retry is pending, yet this is false until the pause is
    // over.
    return state_->running || (state_->pending && !state_->stopped && Clock::now() >= state_->nextAllowed);
  }

  void stop() {
    bool running = false;
    {
      // Setting stopped and reading running under one lock makes the choice below sound: if
      // nothing runs now, the loop sees stopped before it can start an attempt, so joining is
      // short.
      const std::lock_guard lock(state_->mu);
      state_->stopped = true;
      running = state_->running;
    }
    state_->wake.notify_all();
    if (!thread_.joinable()) {
      return;
    }
    // An attempt under way ends within its requests' time limits; the app's exit does not wait
    // for it, and the thread holds everything it uses.
    if (running) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  static void run(BackgroundSignInState& state, appController& controller, const std::string& upstreamURL,
                  const SignInAttempt& attempt, const SignInPause& pause) {
    std::unique_lock lock(state.mu);
    for (;;) {
      if (state.stopped) {
        return;
      }
      if (!state.pending) {
        state.wake.wait(lock);
        continue;
      }
      if (Clock::now() < state.nextAllowed) {
        state.wake.wait_until(lock, state.nextAllowed);
        continue;
      }
      // Cleared before the attempt, so that a request made while it runs is kept for another
      // round.
      state.pending = false;
      state.running = true;
      // The attempt makes network requests; holding the lock across it would block request(),
      // busy() and stop().
      lock.unlock();
      const AutoLoginOutcome outcome =
          attempt ? attempt(controller, upstreamURL) : attemptAutoLogin(controller, upstreamURL);
      lock.lock();
      state.running = false;
      state.failures = outcome == AutoLoginOutcome::kFailed ? state.failures + 1 : 0;
      // The pause counts from the end of the attempt. With the default pauses a first failure
      // waits 2 minutes and any other outcome 1.
      state.nextAllowed = Clock::now() + pause(state.failures);
      // A failed attempt left the member signed out (the refused session is cleared), so the
      // heartbeat has nothing left to be refused: try again after the pause by ourselves.
      if (outcome == AutoLoginOutcome::kFailed) {
        state.pending = true;
      }
    }
  }

  std::shared_ptr<BackgroundSignInState> state_;
  std::thread thread_;
};

std::shared_ptr<BackgroundSignIn> startBackgroundSignIn(std::shared_ptr<appController> controller,
                                                        std::string upstreamURL, SignInAttempt attempt,
                                                        SignInPause pause) {
  return std::make_shared<BackgroundSignIn>(std::move(controller), std::move(upstreamURL), std::move(attempt),
                                            std::move(pause));
}

void requestBackgroundSignIn(BackgroundSignIn& signIn) { signIn.request(); }
bool backgroundSignInBusy(BackgroundSignIn& signIn) { return signIn.busy(); }
void stopBackgroundSignIn(BackgroundSignIn& signIn) { signIn.stop(); }

namespace {

std::mutex appSignInMutex;
std::shared_ptr<BackgroundSignIn>& appSignInSlot() {
  static std::shared_ptr<BackgroundSignIn> slot;
  return slot;
}

}  // namespace

void setAppBackgroundSignIn(std::shared_ptr<BackgroundSignIn> signIn) {
  // Callers get their own shared reference, so replacing the slot does not destroy an instance
  // still in use elsewhere.
  const std::lock_guard lock(appSignInMutex);
  appSignInSlot() = std::move(signIn);
}

std::shared_ptr<BackgroundSignIn> appBackgroundSignIn() {
  const std::lock_guard lock(appSignInMutex);
  return appSignInSlot();
}

}  // namespace orvane
