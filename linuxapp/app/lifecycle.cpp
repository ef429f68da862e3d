/*
 * Coordinates the end of a window between threads and signal handlers. A signal handler passes its
 * number through a non-blocking pipe, and closing the view makes an eventfd readable; the wait
 * polls both. Termination requests and closing the view share one mutex, so nothing is dispatched
 * to the view once closeView has returned.
 */
#include "app/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace orvane {

void CleanupStack::runAll() {
  while (!steps_.empty()) {
    // Taken off the stack before it runs, so a step may push another, which then runs next.
    auto step = std::move(steps_.back());
    steps_.pop_back();
    step();
  }
}

ViewClosed::ViewClosed() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ViewClosed::give() {
  // Only the first call writes; wait never reads the eventfd, so it stays readable for later
  // polls.
  if (!given_.exchange(true, std::memory_order_acq_rel)) {
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }
}

void TerminateRequest::request() {
  std::lock_guard lock(mu_);
  if (requested_ || viewClosed_->given()) {
    return;
  }
  requested_ = true;
  webview_dispatch(
      view_, [](webview_t w, void*) { webview_terminate(w); }, nullptr);
}

void TerminateRequest::closeView() {
  std::lock_guard lock(mu_);
  viewClosed_->give();
}

namespace {

// The self-pipe and the one-slot queue live for the whole process: a handler may still be
// running on another thread while the subscription ends.
int signalPipe[2] = {-1, -1};
std::atomic<bool> slotTaken{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int signo) {
  const int saved = errno;
  // The slot stays taken until a new subscription: after SIGINT, a following SIGTERM is dropped.
  if (!slotTaken.exchange(true)) {
    const auto byte = static_cast<unsigned char>(signo);
    (void)!::write(signalPipe[1], &byte, 1);
  }
  errno = saved;
}

void setHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

SignalSubscription::SignalSubscription() {
  if (signalPipe[0] < 0) {
    (void)::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK);
  }
  // Start with an empty queue.
  unsigned char drain[16];
  // O_NONBLOCK ends this loop on an empty pipe.
  while (::read(signalPipe[0], drain, sizeof drain) > 0) {
  }
  slotTaken.store(false);
  setHandler(onSignal);
  active_ = true;
}

SignalSubscription::~SignalSubscription() { end(); }

void SignalSubscription::end() {
  if (active_) {
    active_ = false;
    // From here a second SIGINT or SIGTERM ends the process by default.
    setHandler(SIG_DFL);
  }
}

int SignalSubscription::wait(const ViewClosed& viewClosed) const {
  pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {viewClosed.fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return 0;
    }
    // Checked first, so a signal wins over a simultaneous close; 0 means no signal.
    if ((fds[0].revents & POLLIN) != 0) {
      unsigned char byte = 0;
      if (::read(signalPipe[0], &byte, 1) == 1) {
        return byte;
      }
    }
    if (fds[1].revents != 0 || viewClosed.given()) {
      return 0;
    }
  }
}

}  // namespace orvane
