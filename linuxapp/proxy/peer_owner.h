// Who owns the other end of a loopback connection. Any account on the computer can reach a
// port on 127.0.0.1; the kernel knows which user created the connecting socket, and the proxy
// asks it once per accepted connection so that only the member's own processes get through.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"

namespace orvane {

// The uid that owns the socket at `peer`, connected to our `local` end, both on this computer.
// Asks the kernel's socket diagnostics (the netlink interface `ss -e` reads), and reads
// /proc/net/tcp or /proc/net/tcp6 where that interface is missing. Fails with
// std::errc::no_such_process when no such socket exists (the peer has already gone).
Result<uid_t> loopbackPeerOwner(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& peer);

}  // namespace orvane
