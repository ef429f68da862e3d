// The loopback HTTP server that the window talks to: a listener on 127.0.0.1 with a port the
// system picks, one io_context run by a small pool of threads, one coroutine on its own strand
// per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "community/controller.h"
#include "core/error.h"

namespace orvane {

// The running proxy: its address ("http://127.0.0.1:<port>") and the operation that shuts it
// down (stop accepting, close idle connections, wait at most 2 s for active ones, then go on
// regardless). The shutdown operation is safe to call more than once, from any thread but the
// proxy's own; destroying it without calling it shuts the proxy down as well.
struct DesktopProxy {
  std::string address;
  std::function<void()> shutdown;
};

// Starts serving at once: when this returns, the listener accepts connections. The
// controller must outlive the proxy. A `preferredPort` (the last run's) is used when it is
// free, so the window's origin stays the same; otherwise the system picks a port.
Result<DesktopProxy> startDesktopProxy(appController& controller, std::string upstreamURL,
                                       std::uint16_t preferredPort = 0);

}  // namespace orvane
