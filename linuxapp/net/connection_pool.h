// The site connections the transport keeps: one open connection with its read buffer, and the
// idle keep-alive ones waiting for the next request, per origin, outbound proxy and io_context.
// Internal to net/: only the transport's parts use it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "net/any_stream.h"
#include "net/body.h"
#include "net/outbound_proxy.h"
#include "net/transport.h"

namespace orvane::net {

using Clock = std::chrono::steady_clock;

// "host:port", with brackets around an IPv6 host.
inline std::string hostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return concat({"[", host, "]:", port});
  }
  return concat({host, ":", port});
}

struct Connection {
  // Room for a request's header gathered for its write (see writeMessage); a larger one goes
  // out line by line.
  static constexpr std::size_t kHeaderRoomBytes = 8 * 1024;

  explicit Connection(AnyStream s)
      : stream(std::move(s)),
        // Left uninitialised: only the bytes a header is written to are ever committed.
        headerRoom(std::make_unique_for_overwrite<char[]>(kHeaderRoomBytes)) {
    buffer.reserve(kIoPieceBytes);
  }
  AnyStream stream;
  beast::flat_buffer buffer;
  std::string key;
  bool reused = false;
  Clock::time_point idleSince;
  std::vector<char> scratch;
  std::unique_ptr<char[]> headerRoom;
};

// The key of the idle connections a request may use: its origin, the outbound proxy it goes
// through, and the io_context whose reactor watches them. A thread's requests nearly always go
// to one site, so the key it built last is kept and handed out again instead of being built for
// every request.
std::shared_ptr<const std::string> poolKeyFor(const Origin& origin, const std::optional<OutboundProxy>& proxy,
                                              const void* context);

// Idle keep-alive connections, per origin (and outbound proxy) and io_context. Shared by every thread.
struct Transport::Pool {
  explicit Pool(const TransportOptions& options) : options(options) {}

  // The most recently kept connection to the key. `probe` first asks the socket whether the site
  // has closed it (a system call); a request that may simply go again on a fresh connection
  // skips that and finds out by sending.
  std::shared_ptr<Connection> take(const std::string& key, bool probe);
  // Keeps the connection for the next request to its key, or closes it once the pool is full
  // or closed.
  void put(std::shared_ptr<Connection> conn);
  // Closes every idle connection; `forever` closes each one handed back from now on as well.
  void closeAll(bool forever);
  [[nodiscard]] std::size_t count() const;

  const TransportOptions& options;

 private:
  void evictOldestLocked(std::vector<std::shared_ptr<Connection>>& evicted);

  mutable std::mutex mu;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Connection>>> idle;
  std::size_t total = 0;
  bool closed = false;
};

}  // namespace orvane::net
