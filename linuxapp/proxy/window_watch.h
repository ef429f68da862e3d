// Two watchers of the window's side of a connection, both used on the connection's thread only:
// the window watch, which tells the window going away from its next request arriving while an
// exchange runs, and the idle deadline, which closes a connection that has waited too long for
// its next request.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "net/any_stream.h"
#include "net/transport.h"

namespace orvane {

namespace asio = boost::asio;

// Watches the window's connection while an exchange runs, without taking anything from it: when
// the connection turns readable, a peek tells the window going away (end of stream, reset) from
// its next request arriving early, which stays in the socket for the next read. Going away
// aborts the site's side of the exchange. One per connection.
//
// The readiness wait outlives its exchange and tells the connection when its next request has
// arrived, which is then read at once: no read that finds nothing, and no second operation on
// the socket. Queuing the wait re-registers the socket (one system call), which also makes
// readiness that came before it count. Speed: one system call fewer per request (9.1 -> 7.4 under
// load, bench/proxy_vs_nginx.sh PROFILE) and no cancel per exchange.
class WindowWatch : public std::enable_shared_from_this<WindowWatch> {
 public:
  explicit WindowWatch(asio::ip::tcp::socket& socket) : socket_(socket) {}

  void start(net::ExchangeCancel& cancel);

  // The exchange has ended. A pending wait stays, to end with the next request or the
  // connection.
  void stop() {
    active_ = false;
    cancel_ = nullptr;
  }

  // True while the wait stands: nothing has arrived since it was queued.
  [[nodiscard]] bool waitStands() const { return pending_; }

  // Between exchanges, while the wait stands: completes when it ends, that is when the next
  // request arrives (or the connection ends, with the wait's error).
  template <class Token>
  auto async_arrival(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          // Swapped in: this Boost's move assignment of the type-erased handler wraps it in itself.
          Arrival(std::move(handler)).swap(arrival_);
        },
        token);
  }

 private:
  struct WaitEnded;

  void arm();
  void ended(const boost::system::error_code& ec);
  void look();

  asio::ip::tcp::socket& socket_;
  net::ExchangeCancel* cancel_ = nullptr;
  bool active_ = false;
  bool pending_ = false;
  using Arrival = asio::any_completion_handler<void(boost::system::error_code)>;
  Arrival arrival_;
};

// Closes the window's connection once it has waited longer than the idle limit for its next
// request. One timer for the connection's whole life, moved on only when it fires: a request
// costs two stores instead of arming and cancelling a timer (which at one connection is a system
// call each time).
class IdleDeadline : public std::enable_shared_from_this<IdleDeadline> {
 public:
  using Clock = std::chrono::steady_clock;

  IdleDeadline(net::AnyStream& stream, Clock::duration limit)
      : timer_(stream.get_executor()), stream_(&stream), limit_(limit) {}

  // The connection waits for its next request from now on.
  void startWaiting();
  // A request has begun: the limit no longer applies.
  void stopWaiting() { waiting_ = false; }
  // The connection has ended.
  void stop() {
    stream_ = nullptr;
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point due);
  void expired();

  asio::steady_timer timer_;
  net::AnyStream* stream_;
  Clock::duration limit_;
  Clock::time_point since_;
  bool waiting_ = false;
  bool armed_ = false;
};

}  // namespace orvane
