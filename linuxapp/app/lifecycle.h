// The pieces of the app's life that run() strings together: the clean-up stack, the one-shot
// view-closed signal, the terminate request and the SIGINT/SIGTERM subscription.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/fd.h"
#include "window/webview.h"

namespace orvane {

// Clean-up steps, run last-registered first when the stack is run or destroyed.
class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;
  ~CleanupStack() { runAll(); }

  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void runAll();

 private:
  std::vector<std::function<void()>> steps_;
};

// A one-shot event without a value: given once, tested without waiting, or waited for
// through its descriptor (readable once given).
class ViewClosed {
 public:
  ViewClosed();
  void give();
  [[nodiscard]] bool given() const { return given_.load(std::memory_order_acquire); }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  std::atomic<bool> given_{false};
  UniqueFd fd_;
};

// Asks the window's event loop to end, at most once, from any thread. Giving the view-closed
// signal goes through close() under the same lock, so a request either reaches the window
// before it is closed or not at all.
class TerminateRequest {
 public:
  TerminateRequest(webview_t view, std::shared_ptr<ViewClosed> viewClosed)
      : view_(view), viewClosed_(std::move(viewClosed)) {}
  void request();
  void closeView();

 private:
  std::mutex mu_;
  bool requested_ = false;
  webview_t view_;
  std::shared_ptr<ViewClosed> viewClosed_;
};

// SIGINT and SIGTERM delivered into a queue with room for one signal while subscribed; their
// default effect before and after. The handler only writes a byte to a self-pipe: a signal
// descriptor cannot work in a process whose libraries start threads before main.
class SignalSubscription {
 public:
  SignalSubscription();
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // Ends the subscription: the two signals have their default effect again.
  void end();
  // Waits for a signal or for `viewClosed`; returns the signal number, or 0 when the view was
  // closed first. Takes at most one signal from the queue.
  int wait(const ViewClosed& viewClosed) const;

 private:
  bool active_ = false;
};

}  // namespace orvane
