// One connection from the window, from its first request to its end: the exchange loop reads
// each request's header (within the idle and header limits), checks it, hands it to the request
// handling with a `send` that writes the answer, and makes the connection ready for the next
// request (or ends it). Everything of a connection runs on the one thread it was given.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "net/any_stream.h"
#include "proxy/exchange.h"
#include "proxy/request_body.h"
#include "proxy/server.h"
#include "proxy/window_watch.h"

namespace orvane {

// A connection as the shutdown sees it. Its fields are used on the connection's thread only.
struct ConnectionSlot {
  asio::any_io_executor executor;
  net::AnyStream* stream = nullptr;
  net::ExchangeCancel* cancel = nullptr;
  bool betweenRequests = true;  // no request has begun since the last answer
};

// What every connection of one listener is served with.
struct ConnectionSettings {
  ProxyContext& context;
  WindowConnectionTimeouts timeouts;
  const std::atomic<bool>& stopping;  // the proxy shuts down: no further request is read
};

// A window's connection and what its exchanges reuse: the read buffer, one piece of scratch
// for writing answers, the watch and the idle deadline.
struct WindowConnection {
  WindowConnection(asio::ip::tcp::socket socket, std::string remote, ConnectionSlot& connectionSlot,
                   const ConnectionSettings& connectionSettings);
  WindowConnection(const WindowConnection&) = delete;
  WindowConnection& operator=(const WindowConnection&) = delete;
  // However the connection ends (its coroutine may be destroyed without resuming at shutdown),
  // the deadline lets go of the stream.
  ~WindowConnection() { idleDeadline->stop(); }

  net::AnyStream stream;
  boost::beast::flat_buffer buffer;
  std::unique_ptr<char[]> scratchBytes;
  std::span<char> scratch;
  std::shared_ptr<WindowWatch> watch;
  std::shared_ptr<IdleDeadline> idleDeadline;
  std::string remoteAddress;  // without the port
  ConnectionSlot& slot;
  const ConnectionSettings& settings;
  std::optional<RequestParser> parser;  // the request being served
  boost::urls::url target;              // room for the next request's parsed target
};

// One exchange on the window's connection: its request read and checked, handled, and the
// connection made ready for the next. False when the connection must end.
asio::awaitable<bool> serveExchange(WindowConnection& conn);

}  // namespace orvane
