/*
 * Builds the key a request looks up, and keeps idle connections in one deque per key, oldest at
 * the front. A request takes from the back; a connection handed back goes to the back again, and
 * pushes out older ones once a limit is passed. One mutex guards the deques, the total and the
 * closed flag, while sockets are probed and closed outside it so that other threads need not wait
 * for system calls.
 */
#include "net/connection_pool.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace orvane::net {

namespace {

std::string buildPoolKey(const Origin& origin, const std::optional<OutboundProxy>& proxy, const void* context) {
  std::array<char, 2 * sizeof(std::uintptr_t)> hex{};
  const auto end =
      std::to_chars(hex.data(), hex.data() + hex.size(), reinterpret_cast<std::uintptr_t>(context), 16).ptr;
  std::string key =
      concat({origin.scheme, "://", hostPort(origin.host, origin.port), " on ", std::string_view(hex.data(), end)});
  if (proxy) {
    key += concat({" via ", hostPort(proxy->host, proxy->port), " ", proxy->authorization});
  }
  return key;
}

}  // namespace

std::shared_ptr<const std::string> poolKeyFor(const Origin& origin, const std::optional<OutboundProxy>& proxy,
                                              const void* context) {
  struct Built {
    Origin origin;
    std::optional<OutboundProxy> proxy;
    const void* context = nullptr;
    std::shared_ptr<const std::string> key;
  };
  // Speed: the key of the last origin is kept per thread rather than built for every request
  // (callgrind, bench/micro_bench: 42.4k -> 41.1k user-space instructions per small answer).
  thread_local Built last;
  // The parts are compared rather than the finished text, which would have to be built first. A
  // caller's shared pointer keeps its key alive after this thread moves on to another one.
  if (last.key == nullptr || last.context != context || last.origin != origin || last.proxy != proxy) {
    last = Built{origin, proxy, context, std::make_shared<const std::string>(buildPoolKey(origin, proxy, context))};
  }
  return last.key;
}

AnyStream& UpgradedConnection::stream() { return connection->stream; }
beast::flat_buffer& UpgradedConnection::buffered() { return connection->buffer; }

// Each pass removes one connection under the lock, so no other thread can take the same one, and
// checks it afterwards. A stale or closed one is dropped and the next newest tried, until the list
// is empty.
std::shared_ptr<Connection> Transport::Pool::take(const std::string& key, bool probe) {
  for (;;) {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end() || it->second.empty()) {
        return nullptr;
      }
      conn = std::move(it->second.back());  // the most recently used is the likeliest alive
      it->second.pop_back();
      --total;
    }
    const bool open = probe ? conn->stream.idleAndOpen() : conn->stream.socket().is_open();
    if (Clock::now() - conn->idleSince < options.idleTimeout && open) {
      conn->reused = true;
      return conn;
    }
    conn->stream.close();
  }
}

void Transport::Pool::put(std::shared_ptr<Connection> conn) {
  std::vector<std::shared_ptr<Connection>> evicted;
  {
    std::lock_guard lock(mu);
    if (closed) {
      evicted.push_back(std::move(conn));
    } else {
      // Stamping and appending under the same lock keeps each list sorted by age, which
      // evictOldestLocked relies on when it compares just the front entries.
      conn->idleSince = Clock::now();
      auto& list = idle[conn->key];
      list.push_back(std::move(conn));
      ++total;
      // With a limit of 2, a third connection pushes out the front one, and the new one stays.
      if (list.size() > options.maxIdlePerOrigin) {
        evicted.push_back(std::move(list.front()));
        list.pop_front();
        --total;
      }
      while (total > options.maxIdle) {
        evictOldestLocked(evicted);
      }
    }
  }
  for (auto& c : evicted) {
    c->stream.close();
  }
}

void Transport::Pool::evictOldestLocked(std::vector<std::shared_ptr<Connection>>& evicted) {
  std::deque<std::shared_ptr<Connection>>* oldest = nullptr;
  for (auto& [key, list] : idle) {
    if (!list.empty() && (oldest == nullptr || list.front()->idleSince < oldest->front()->idleSince)) {
      oldest = &list;
    }
  }
  // With no connection left to evict, the total is reset so that the loop in put() ends.
  if (oldest == nullptr) {
    total = 0;
    return;
  }
  evicted.push_back(std::move(oldest->front()));
  oldest->pop_front();
  --total;
}

void Transport::Pool::closeAll(bool forever) {
  std::unordered_map<std::string, std::deque<std::shared_ptr<Connection>>> all;
  {
    std::lock_guard lock(mu);
    // The swap empties the pool in one short step, and the connections are then closed without the
    // lock. Once set, the closed flag stays set, even after a later call with `forever` false.
    all.swap(idle);
    total = 0;
    closed = closed || forever;
  }
  for (auto& [key, list] : all) {
    for (auto& c : list) {
      c->stream.close();
    }
  }
}

std::size_t Transport::Pool::count() const {
  std::lock_guard lock(mu);
  return total;
}

}  // namespace orvane::net
