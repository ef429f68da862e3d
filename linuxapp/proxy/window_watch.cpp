#include "proxy/window_watch.h"

#include <sys/socket.h>

#include <cerrno>

namespace orvane {

using tcp = asio::ip::tcp;

// The wait's handler. Dropped without running (the io_context going away at shutdown), it
// drops the arrival's handler too: that owns the connection's coroutine, which owns this watch.
struct WindowWatch::WaitEnded {
  explicit WaitEnded(std::shared_ptr<WindowWatch> watch) : self(std::move(watch)) {}
  WaitEnded(WaitEnded&&) noexcept = default;
  WaitEnded& operator=(WaitEnded&&) = delete;
  ~WaitEnded() {
    if (self) {
      self->arrival_ = nullptr;
    }
  }
  void operator()(const boost::system::error_code& ec) {
    const auto watch = std::move(self);
    watch->ended(ec);
  }

  std::shared_ptr<WindowWatch> self;
};

void WindowWatch::start(net::ExchangeCancel& cancel) {
  cancel_ = &cancel;
  active_ = true;
  if (!pending_) {
    arm();
  }
}

void WindowWatch::arm() {
  pending_ = true;
  socket_.async_wait(tcp::socket::wait_read, WaitEnded(shared_from_this()));
}

void WindowWatch::ended(const boost::system::error_code& ec) {
  pending_ = false;
  if (arrival_) {
    // Called at once: this runs on the connection's thread, the one thread of the executor
    // that the waiting coroutine belongs to.
    std::exchange(arrival_, nullptr)(ec);
    return;
  }
  if (!active_ || (ec == asio::error::operation_aborted && !socket_.is_open())) {
    return;
  }
  look();
}

void WindowWatch::look() {
  char probe = 0;
  ssize_t n = 0;
  do {
    n = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    return;  // the next request: nothing more to watch
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    arm();
    return;
  }
  cancel_->cancel();
}

void IdleDeadline::startWaiting() {
  waiting_ = true;
  since_ = Clock::now();
  if (!armed_) {
    arm(since_ + limit_);
  }
}

void IdleDeadline::arm(Clock::time_point due) {
  armed_ = true;
  timer_.expires_at(due);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->armed_ = false;
    if (!ec && self->stream_ != nullptr) {
      self->expired();
    }
  });
}

void IdleDeadline::expired() {
  if (!waiting_) {
    return;  // armed again when the connection next waits
  }
  if (const auto due = since_ + limit_; Clock::now() < due) {
    arm(due);
    return;
  }
  stream_->close();  // the pending read ends, and with it the connection
}

}  // namespace orvane
