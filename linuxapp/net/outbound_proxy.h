// The outbound proxy rules: which proxy, if any, a connection to a site goes through, from the
// usual HTTP_PROXY, HTTPS_PROXY and NO_PROXY variables. Loopback targets never use a proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane::net {

struct OutboundProxyConfig {
  std::string httpProxy;   // for http targets
  std::string httpsProxy;  // for https targets
  std::string noProxy;     // comma-separated exceptions
};

// Reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each falling back to its lower-case form when
// unset or empty (the upper-case form is looked at first).
OutboundProxyConfig outboundProxyFromEnvironment();

// An outbound proxy to connect through (plain HTTP proxies only).
struct OutboundProxy {
  std::string host;           // name or address, without IPv6 brackets
  std::string port;           // "80" when the proxy address names none
  std::string authorization;  // "Basic ..." when the proxy address carries user information

  bool operator==(const OutboundProxy&) const = default;
};

// The proxy for a connection to `host`:`port` (host without brackets) for a `scheme` ("http"
// or "https") target: nullopt for a direct connection, or an error when the proxy variable
// holds an address that cannot be used.
Result<std::optional<OutboundProxy>> outboundProxyFor(const OutboundProxyConfig& config, std::string_view scheme,
                                                      std::string_view host, std::string_view port);

// True for "localhost" and for loopback addresses (127.0.0.0/8, ::1).
bool isLoopbackHost(std::string_view host);

}  // namespace orvane::net
