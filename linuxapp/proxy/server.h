// The loopback HTTP server that the window talks to: a listener on 127.0.0.1 with a port the
// system picks, a few threads each running its own io_context, and one coroutine per
// connection that stays on the thread it was given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "community/controller.h"
#include "community/names.h"
#include "core/error.h"

namespace orvane {

// The running proxy: its address ("http://127.0.0.1:<port>") and the operation that shuts it
// down (stop accepting, close idle connections, wait at most 2 s for active ones, then go on
// regardless). The shutdown operation is safe to call more than once, from any thread but the
// proxy's own; destroying it without calling it shuts the proxy down as well.
struct DesktopProxy {
  std::string address;
  std::function<void()> shutdown;
  // The own origin ("http://127.0.0.1:<port>") of the community whose session key is
  // `tenantKey` ("__default__" for the main community), its listener opened on first use, on
  // the port it had at the last start when that is free. Requests there always go to that
  // community. Safe from any thread but the proxy's own; it may write the small file that keeps
  // the ports, so never call it on a proxy I/O thread.
  std::function<Result<std::string>(std::string_view tenantKey)> communityOrigin;
  // True when `host` ("127.0.0.1:<port>") is one of the proxy's own: its address or an origin
  // opened so far. Safe from any thread.
  std::function<bool(std::string_view host)> servesHost;
  // Closes the site connections kept for reuse, so that the next requests connect afresh (the
  // network came back, the computer woke up). Safe from any thread.
  std::function<void()> dropSiteConnections;
};

// How long the window's side of a connection may stay silent. Neither applies once a
// request's header has been read: an upload, a download or an event stream runs as long as it
// needs.
struct WindowConnectionTimeouts {
  std::chrono::milliseconds idle{std::chrono::seconds(120)};   // waiting for a request to begin
  std::chrono::milliseconds header{std::chrono::seconds(30)};  // from its first byte to its header's end
};

// What the proxy is told once, at start: nothing of it is read from the environment again.
struct DesktopProxyOptions {
  std::string upstreamURL;  // where developer mode forwards
  bool developerMode = false;
  HostedSiteBase hostedSite;  // the hosted address follows the community chosen at run time
  std::uint16_t preferredPort = 0;
  WindowConnectionTimeouts timeouts;
  // Where the communities' ports are kept between starts (see community_ports.h); empty: not
  // kept.
  std::string communityPortsPath;
};

// The options as the environment gives them now.
DesktopProxyOptions desktopProxyOptionsFromEnvironment(std::string upstreamURL, std::uint16_t preferredPort = 0);

// Starts serving at once: when this returns, the listener accepts connections. The
// controller must outlive the proxy. A `preferredPort` (the last run's) is used when it is
// free, so the window's origin stays the same; otherwise the system picks a port. It also
// tells the process's allocator to keep freed memory (see keepFreedMemoryForPages).
Result<DesktopProxy> startDesktopProxy(appController& controller, DesktopProxyOptions options);

// Pages are read whole for the markup, a few hundred KiB each. By default the allocator hands
// such memory back to the system as soon as a page's answer is written, and the next page
// faults it in again, page by page: three times the CPU of a whole answer. Memory up to 8 MiB
// per arena stays with the process instead, and blocks up to 32 MiB come from the arenas.
// Speed: a page's CPU in bench/proxy_vs_nginx.sh (pages round) no longer triples.
void keepFreedMemoryForPages();
// Hands the memory that is free again back to the system, wherever in the heap it lies; done
// whenever the window has closed its last connection, so that what a burst of pages took
// does not stay with an idle app. Memory: peak RSS over three bench rounds 19.4 -> 14.7 MiB.
void returnFreedMemory();
// The same, with the options the environment gives at this moment.
Result<DesktopProxy> startDesktopProxy(appController& controller, std::string upstreamURL,
                                       std::uint16_t preferredPort = 0);

}  // namespace orvane
