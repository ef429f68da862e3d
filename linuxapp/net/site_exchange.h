// One exchange with a site on one connection: the request written (its body alongside the wait
// for the answer), the answer's header read past any interim 1xx, and the answer handed on with
// its body streaming from the connection, which goes back to the pool when the body ends.
// Internal to net/: roundTrip chooses the connection and whether a failed exchange goes again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "net/body.h"
#include "net/connection_pool.h"
#include "net/outbound_proxy.h"
#include "net/transport.h"

namespace orvane::net {

using ResponseParser = StreamParser<false>;

// The request as it goes on the wire, and what its exchange needs to know about it.
struct PreparedRequest {
  std::optional<OutboundProxy> proxy;          // the outbound proxy the connection goes through
  std::shared_ptr<const std::string> poolKey;  // the idle connections it may use
  Framing framing = Framing::none;
  bool headRequest = false;
  bool askedForGzip = false;
  bool retryable = false;  // may go again on a fresh connection
};

// What became of sending the request and reading the answer's header.
struct SentRequest {
  std::unique_ptr<ResponseParser> parser;  // holds the final answer's header when readEc is clear
  boost::system::error_code readEc;        // why no answer's header came
  RelayStatus written;                     // what became of the request on the wire
  bool unsent = false;                     // the request could not even be handed to the connection
  bool complete = false;                   // the whole request went out before the answer came
};

// Sends the request on `conn` and reads the answer's header. Not a coroutine itself: a request
// without a body, nearly every one, takes the one with the smaller frame.
asio::awaitable<SentRequest> sendRequest(const std::shared_ptr<Connection>& conn, OutgoingRequest& request,
                                         const PreparedRequest& prepared);

// Whether a read that got no answer met a connection the site had closed.
inline bool closedBeforeAnswer(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// Gives the exchange's cancel the site's connection while the exchange owns it, and takes it
// back when the exchange lets go of the connection (at the latest when this goes out of scope),
// so that a cancel never closes a connection that serves another exchange by then.
class ExchangeBinding {
 public:
  ExchangeBinding(ExchangeCancel* cancel, const std::shared_ptr<Connection>& conn) : cancel_(cancel) {
    if (cancel_ != nullptr) {
      cancel_->connection_ = conn;
      if (cancel_->canceled()) {
        conn->stream.close();
      }
    }
  }
  ~ExchangeBinding() { release(); }
  ExchangeBinding(const ExchangeBinding&) = delete;
  ExchangeBinding& operator=(const ExchangeBinding&) = delete;

  void release() {
    if (cancel_ != nullptr) {
      cancel_->connection_.reset();
      cancel_ = nullptr;
    }
  }
  // The answer's body reader owns the connection (and this duty) from now on.
  void handOver() { cancel_ = nullptr; }

 private:
  ExchangeCancel* cancel_;
};

// The answer whose header `sent` holds: a protocol switch, an answer without a body (its
// connection free at once), or one whose body streams from the connection.
Result<IncomingResponse> answerFrom(Transport::Pool& pool, std::shared_ptr<Connection> conn, SentRequest& sent,
                                    bool askedForGzip, ExchangeBinding& binding, ExchangeCancel* cancel);

}  // namespace orvane::net
