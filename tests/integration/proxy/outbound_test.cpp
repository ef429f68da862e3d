/*
 * Integration tests for how the desktop proxy reaches sites through an outbound HTTP proxy and how
 * it checks TLS certificates. A request goes from a TestClient to the proxy under test, then
 * directly or through FakeOutboundProxy to a plain or TLS site on loopback. Each hop records what
 * it received in a RequestLog, so a test can tell which route was taken and what was sent on it.
 * The environment variables are set before startProxy in each test, because the routes and the
 * trusted certificates come from them.
 */
#include <poll.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>

#include "proxy/server.h"
#include "support/proxy_harness.h"

namespace orvane::testing {
namespace {

namespace ssl = asio::ssl;

// Paths of the two PEM files, not their contents. As the certificate is self-signed, the same cert
// path serves both the site and SSL_CERT_FILE on the trusting side.
struct Certificate {
  std::string cert;
  std::string key;
};

// A self-signed certificate for site.example.test and 127.0.0.1, made by the openssl program.
Certificate makeCertificate(const TempDir& dir, const std::string& name) {
  // The name keeps certificates apart in one directory: "site" gives site.crt and site.key,
  // "other" gives other.crt and other.key.
  Certificate c{dir / (name + ".crt"), dir / (name + ".key")};
  // The -nodes option leaves the key without a passphrase, so the site can load it unattended. The
  // paths stand in single quotes for the shell, so they must not contain one themselves.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=site.example.test"
      " -addext subjectAltName=DNS:site.example.test,IP:127.0.0.1 -keyout '" +
      c.key + "' -out '" + c.cert + "' 2>/dev/null";
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. After
  // a failure the returned paths may name missing files.
  EXPECT_EQ(std::system(command.c_str()), 0);
  return c;
}

// A TLS site: every request on every connection is answered "secure ok".
class TlsSite {
 public:
  TlsSite(const Certificate& certificate, RequestLog& log)
      : context_(ssl::context::tls_server), site_([this, &log](SiteConnection& c) {
          // The stream borrows the connection's socket by reference, so the SiteConnection still
          // owns it and must outlive the stream.
          ssl::stream<tcp::socket&> stream(c.socket(), context_);
          beast::error_code ec;
          stream.handshake(ssl::stream_base::server, ec);
          // A client that rejects the certificate ends up here, before any request is read, which
          // is why the refusal tests can expect an empty log.
          if (ec) {
            return;
          }
          // Lives across the loop because a read may take in bytes beyond one request; the next
          // round needs what is left over.
          beast::flat_buffer buffer;
          for (;;) {
            http::request<http::string_body> request;
            http::read(stream, buffer, request, ec);
            if (ec) {
              return;
            }
            log.add(request);
            const std::string answer = okAnswer("secure ok");
            asio::write(stream, asio::buffer(answer), ec);
            if (ec) {
              return;
            }
          }
        }) {
    context_.use_certificate_chain_file(certificate.cert);
    context_.use_private_key_file(certificate.key, ssl::context::pem);
  }

  [[nodiscard]] int port() const { return site_.port(); }

 private:
  // Declared before site_ so that it is constructed first and destroyed last, since the site's
  // handler uses it for each connection.
  ssl::context context_;
  TestSite site_;
};

// Copies bytes both ways between two sockets until either closes.
void pipeBothWays(int a, int b) {
  std::array<char, 16384> piece{};
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // Waits up to 20 seconds for either side, so a forgotten tunnel ends by itself. A timeout and
    // a poll error are treated alike.
    if (::poll(fds, 2, 20000) <= 0) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors also lead to a read, which either drains the remaining bytes or
      // returns 0 or less and so ends the tunnel.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(fds[i].fd, piece.data(), piece.size());
        // Index 1 - i is the opposite side: bytes from fds[0] go to fds[1] and the reverse. A
        // short write ends the tunnel instead of losing bytes in the middle of the stream.
        if (n <= 0 || ::write(fds[1 - i].fd, piece.data(), static_cast<std::size_t>(n)) != n) {
          return;
        }
      }
    }
  }
}

// An outbound HTTP proxy: absolute-form requests are answered "via proxy"; CONNECT opens a
// tunnel to `tunnelPort` on 127.0.0.1, whatever name it asks for.
class FakeOutboundProxy {
 public:
  // Tests that send no CONNECT can leave the port at 0, since it is read in the CONNECT branch
  // alone.
  explicit FakeOutboundProxy(int tunnelPort = 0)
      : site_([this, tunnelPort](SiteConnection& c) {
          while (auto request = c.readRequest()) {
            // Recorded before the branch, so a CONNECT is logged even if its target can't be
            // reached. What passes inside the tunnel afterwards is never logged here.
            seen.add(*request);
            if (request->method() == http::verb::connect) {
              asio::io_context ioc;
              tcp::socket target(ioc);
              beast::error_code ec;
              target.connect(
                  tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(tunnelPort)), ec);
              if (ec) {
                c.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                return;
              }
              c.write("HTTP/1.1 200 Connection established\r\n\r\n");
              // From here on the connection carries raw bytes, so the handler returns when the
              // copying ends and doesn't look for another HTTP request.
              pipeBothWays(c.socket().native_handle(), target.native_handle());
              return;
            }
            c.write(okAnswer("via proxy"));
          }
        }) {}

  [[nodiscard]] std::string url() const { return site_.url(); }
  [[nodiscard]] int port() const { return site_.port(); }
  [[nodiscard]] int connectionCount() const { return site_.connectionCount(); }
  // Stands before site_ so that it exists before the handler that writes to it and is destroyed
  // after it.
  RequestLog seen;

 private:
  TestSite site_;
};

class OutboundTest : public ProxyFixture {};

TEST_F(OutboundTest, AnHttpSiteIsReachedThroughTheEnvironmentsProxy) {
  FakeOutboundProxy outbound;
  // The user and password in the proxy's address must arrive as a Basic Proxy-Authorization
  // header, checked below.
  ScopedEnv httpProxy("HTTP_PROXY", "http://user:pw@127.0.0.1:" + std::to_string(outbound.port()));
  chooseCommunity("http://site.example.test");  // a name only the proxy knows
  startProxy();

  TestClient client(port_);
  for (int i = 0; i < 2; ++i) {
    auto answer = client.request(getRequest("/x?y=1"));
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->body(), "via proxy");
  }
  // Through a plain HTTP proxy the request line carries the whole address, not just the path,
  // while Host still names the site.
  const auto r = outbound.seen.last();
  EXPECT_EQ(r.target(), "http://site.example.test/x?y=1");
  EXPECT_EQ(r[http::field::host], "site.example.test");
  EXPECT_EQ(r[http::field::proxy_authorization], "Basic dXNlcjpwdw==");
  EXPECT_EQ(r["X-Quorlen-Desktop"], "1");
  EXPECT_EQ(outbound.connectionCount(), 1);  // the connection to the proxy is kept
}

TEST_F(OutboundTest, LoopbackSitesNeverGoThroughTheProxy) {
  FakeOutboundProxy outbound;
  RequestLog seen;
  // Both proxy variables name a working proxy, so the answer "direct" and a connection count of 0
  // can only come from the loopback rule.
  TestSite site(recordingSite(seen, [](const auto&) { return okAnswer("direct"); }));
  ScopedEnv httpProxy("HTTP_PROXY", outbound.url());
  ScopedEnv httpsProxy("HTTPS_PROXY", outbound.url());
  chooseCommunity(site.url());
  startProxy();

  TestClient client(port_);
  auto answer = client.request(getRequest("/"));
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->body(), "direct");
  EXPECT_EQ(outbound.connectionCount(), 0);
}

TEST_F(OutboundTest, AnHttpsSiteIsReachedThroughATunnel) {
  const auto certificate = makeCertificate(dir_, "site");
  RequestLog seen;
  TlsSite secure(certificate, seen);
  // The tunnel ends at the TLS site whatever name is asked for. The handshake can still succeed
  // because the certificate names site.example.test.
  FakeOutboundProxy outbound(secure.port());
  ScopedEnv httpsProxy("HTTPS_PROXY", "127.0.0.1:" + std::to_string(outbound.port()));  // no scheme: http
  ScopedEnv trust("SSL_CERT_FILE", certificate.cert);
  chooseCommunity("https://site.example.test");
  startProxy();

  TestClient client(port_);
  for (int i = 0; i < 2; ++i) {
    auto answer = client.request(getRequest("/secure"));
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->body(), "secure ok");
  }
  // Two requests were made, yet the last thing the outbound proxy saw is the CONNECT: the requests
  // themselves passed through it encrypted. The address has no port, so the target gets 443, the
  // default for https.
  EXPECT_EQ(outbound.seen.last().method(), http::verb::connect);
  EXPECT_EQ(outbound.seen.last().target(), "site.example.test:443");
  EXPECT_EQ(seen.last()[http::field::host], "site.example.test");
  EXPECT_EQ(outbound.connectionCount(), 1);  // the tunnel is reused
}

TEST_F(OutboundTest, AnUntrustedCertificateIsRefused) {
  const auto certificate = makeCertificate(dir_, "site");
  // Has the same subject and names as the first certificate, so trusting it instead makes trust
  // the one thing that differs.
  const auto other = makeCertificate(dir_, "other");
  RequestLog seen;
  TlsSite secure(certificate, seen);
  useDeveloperMode();
  {
    ScopedEnv trust("SSL_CERT_FILE", other.cert);
    // Points the certificate directory at nothing, so that the trusted certificates come from the
    // file alone.
    ScopedEnv noDir("SSL_CERT_DIR", dir_ / "no-such-dir");
    startProxy("https://127.0.0.1:" + std::to_string(secure.port()));
    TestClient client(port_);
    auto answer = client.request(getRequest("/"));
    ASSERT_TRUE(answer) << client.error.message();
    EXPECT_EQ(answer->result_int(), 502u);
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("desktop proxy error: TLS handshake with 127.0.0.1:")) << lines[0];
    EXPECT_NE(lines[0].find("certificate verify failed"), std::string::npos) << lines[0];
    EXPECT_EQ(seen.size(), 0u);
    // The next startProxy must begin after the first proxy has stopped, as it runs with a
    // different trusted certificate.
    stopProxy();
  }
  ScopedEnv trust("SSL_CERT_FILE", certificate.cert);
  // The same site and certificate now succeed, which shows that the 502 above came from the
  // missing trust and not from a broken site.
  startProxy("https://127.0.0.1:" + std::to_string(secure.port()));
  TestClient client(port_);
  auto answer = client.request(getRequest("/"));
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->body(), "secure ok");
}

TEST_F(OutboundTest, ACertificateForAnotherNameIsRefused) {
  const auto certificate = makeCertificate(dir_, "site");
  RequestLog seen;
  TlsSite secure(certificate, seen);
  useDeveloperMode();
  // The certificate is trusted here, so the name mismatch is left as the cause of the refusal.
  ScopedEnv trust("SSL_CERT_FILE", certificate.cert);
  startProxy("https://localhost:" + std::to_string(secure.port()));  // the certificate names 127.0.0.1, not localhost
  TestClient client(port_);
  auto answer = client.request(getRequest("/"));
  ASSERT_TRUE(answer) << client.error.message();
  EXPECT_EQ(answer->result_int(), 502u);
  EXPECT_EQ(seen.size(), 0u);
}

}  // namespace
}  // namespace orvane::testing
