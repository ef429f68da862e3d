// TLS for the app's outgoing connections: peers are verified against the system's CA store
// (OpenSSL's default paths, so SSL_CERT_FILE / SSL_CERT_DIR are honoured), with SNI and
// host-name checks.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <string>

#include "core/error.h"

namespace orvane::net {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// A client context that verifies peers against the system's CA store.
std::shared_ptr<boost::asio::ssl::context> makeClientTlsContext();

// Sets SNI and the expected host name on a stream before its handshake.
Status prepareClientTls(TlsStream& stream, const std::string& host);

}  // namespace orvane::net
