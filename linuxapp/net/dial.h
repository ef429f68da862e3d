// Dialling a site: a new connection to an origin, connected close-on-exec, through an HTTP
// outbound proxy's tunnel where one is named for https, and with TLS verified for https.
// Connecting is bounded by 30 s and the TLS handshake by 10 s; nothing else times out here.
// Internal to net/: the transport calls it when its pool has no idle connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "net/connection_pool.h"
#include "net/outbound_proxy.h"
#include "net/transport.h"

namespace orvane::net {

// A new connection to the origin, through the outbound proxy when there is one, keyed for the
// pool with `poolKey`. `tls` is the context for an https origin (unused for http).
asio::awaitable<Result<std::shared_ptr<Connection>>> openConnection(const Origin& origin,
                                                                    const std::optional<OutboundProxy>& proxy,
                                                                    const std::string& poolKey,
                                                                    asio::ssl::context* tls);

}  // namespace orvane::net
