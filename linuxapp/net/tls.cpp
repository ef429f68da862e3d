/*
 * Builds the client TLS context, then gives each stream the server name to send and the
 * certificate identity to check, which must happen before that stream's handshake.
 */
#include "net/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace orvane::net {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> makeClientTlsContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);  // a machine without CAs simply trusts nothing
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

Status prepareClientTls(TlsStream& stream, const std::string& host) {
  // The parse result alone picks the path: "::1" counts as an address, while "example.com" or a
  // bracketed "[::1]" sets ec and counts as a name.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  const bool isAddress = !ec;
  SSL* ssl = stream.native_handle();
  // SNI carries DNS names only, so an address sends none.
  if (!isAddress && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return fail(errorf("could not set TLS server name {}", host));
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) {
    return fail(errorf("could not set TLS host check for {}", host));
  }
  stream.set_verify_mode(ssl::verify_peer);
  return {};
}

}  // namespace orvane::net
