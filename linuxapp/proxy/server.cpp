/*
 * Starts the local proxy and hands out its controls as functions. Options come from the caller or
 * from the environment; the start then sets up the allocator, binds a port, starts the server and
 * wraps it. The returned functions share ownership of one server, so it lives at least as long as
 * any of them or their copies.
 */
#include "proxy/server.h"

#include <malloc.h>

#include <memory>

#include "proxy/listener.h"
#include "upstream/upstream.h"

namespace orvane {

DesktopProxyOptions desktopProxyOptionsFromEnvironment(std::string upstreamURL, std::uint16_t preferredPort) {
  return DesktopProxyOptions{.upstreamURL = std::move(upstreamURL),
                             .developerMode = shouldUseLocalDesktopServer(),
                             .hostedSite = hostedSiteBaseFromEnvironment(),
                             .preferredPort = preferredPort,
                             .timeouts = {},
                             .communityPortsPath = {}};
}

// Setting these thresholds also switches off glibc's own adjustment of them at run time, so they
// stay as given.
void keepFreedMemoryForPages() {
  ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

void returnFreedMemory() { ::malloc_trim(0); }

Result<DesktopProxy> startDesktopProxy(appController& controller, DesktopProxyOptions options) {
  keepFreedMemoryForPages();
  // Copied out before `options` is moved into the server on the next line.
  const std::uint16_t preferredPort = options.preferredPort;
  auto server = std::make_shared<ProxyServer>(controller, std::move(options));
  // The preferred port when it is free, else any.
  Status listening = server->listen(preferredPort);
  // With a preferred port of 0 the first attempt already asked for any port, so it is not
  // repeated.
  if (!listening && preferredPort != 0) {
    listening = server->listen(0);
  }
  if (!listening) {
    return fail(wrap(std::move(listening.error()), "could not start local desktop proxy"));
  }
  server->start();
  DesktopProxy proxy;
  proxy.address = fmt::format("http://{}", server->proxyHost());
  proxy.shutdown = [server] { server->shutdown(); };
  proxy.communityOrigin = [server](std::string_view tenantKey) { return server->communityOrigin(tenantKey); };
  proxy.servesHost = [server](std::string_view host) { return server->servesHost(host); };
  proxy.dropSiteConnections = [server] { server->dropSiteConnections(); };
  return proxy;
}

Result<DesktopProxy> startDesktopProxy(appController& controller, std::string upstreamURL,
                                       std::uint16_t preferredPort) {
  return startDesktopProxy(controller, desktopProxyOptionsFromEnvironment(std::move(upstreamURL), preferredPort));
}

}  // namespace orvane
