#include "net/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/text.h"
#include "net/field_lines.h"
#include "net/tls.h"
#include "net/transport.h"
#include "support/fixture_server.h"
#include "support/recording_proxy.h"

namespace orvane::net {
namespace {

using orvane::testing::FixtureServer;
using orvane::testing::RecordingProxy;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;

FixtureServer& plainServer() {
  static FixtureServer server;  // shared by the plain-http tests, stopped at exit
  return server;
}

// A port that nothing listens on: bound once by us and released again.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

nlohmann::json echoed(const HttpResponse& response) { return nlohmann::json::parse(response.body); }

std::string echoedHeader(const nlohmann::json& echo, std::string_view name) {
  for (const auto& pair : echo["headers"]) {
    if (equalsIgnoreAsciiCase(pair[0].get<std::string>(), name)) {
      return pair[1].get<std::string>();
    }
  }
  return "<absent>";
}

using HeaderLines = std::initializer_list<std::pair<std::string_view, std::string_view>>;

http::fields headersOf(HeaderLines lines) {
  http::fields fields;
  for (const auto& [name, value] : lines) {
    fields.insert(name, value);
  }
  return fields;
}

// Every value of the header `name`, in order.
std::vector<std::string> headerValues(const http::fields& fields, http::field name) {
  std::vector<std::string> values;
  for (const auto& line : fieldLines(fields, name)) {
    values.emplace_back(line.value());
  }
  return values;
}

HttpRequest at(std::string url, std::string method = "GET", HeaderLines headers = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = headersOf(headers);
  return request;
}

HttpClient keepingClient() {
  HttpClient client;
  client.timeout = std::chrono::seconds(10);
  client.keepBodyBytes = 1 << 20;
  return client;
}

TEST(HttpClient, SendsHeadersAndReturnsStatusHeadersAndSetCookies) {
  HttpRequest request;
  request.url = plainServer().url("/echo?x=1");
  request.headers = headersOf({{"X-Quorlen-Desktop", "1"}, {"Cookie", "tallowmer_session=s1"}});
  auto response = keepingClient().send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->url, request.url);
  EXPECT_EQ(response->headers["content-type"], "application/json");
  EXPECT_THAT(headerValues(response->headers, http::field::set_cookie),
              ::testing::ElementsAre("first=1; Path=/", "tallowmer_session=abc; HttpOnly; Path=/"));
  EXPECT_FALSE(response->bodyError);
  const auto echo = echoed(*response);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "/echo?x=1");
  EXPECT_EQ(echoedHeader(echo, "X-Quorlen-Desktop"), "1");
  EXPECT_EQ(echoedHeader(echo, "Cookie"), "tallowmer_session=s1");
  EXPECT_EQ(echoedHeader(echo, "Host"), fmt::format("127.0.0.1:{}", plainServer().port()));
  EXPECT_EQ(echoedHeader(echo, "User-Agent"), HttpClient{}.userAgent);
  EXPECT_EQ(echoedHeader(echo, "Content-Length"), "<absent>");
}

TEST(HttpClient, PostsBodiesWithTheirLength) {
  for (const std::string body : {"email=a%40b.c&next=%2Fnews&password=p+w", ""}) {
    HttpRequest request;
    request.method = "POST";
    request.url = plainServer().url("/echo");
    request.headers = headersOf({{"Content-Type", "application/x-www-form-urlencoded"}});
    request.body = body;
    auto response = keepingClient().send(request);
    ASSERT_TRUE(response) << response.error().message;
    const auto echo = echoed(*response);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["body"], body);
    EXPECT_EQ(echoedHeader(echo, "Content-Length"), std::to_string(body.size()));  // "0" when empty
  }
}

TEST(HttpClient, FollowsUpToTenRequestsInAChain) {
  // /redirect/9 takes ten requests in all; /redirect/10 would need an eleventh.
  auto ok = keepingClient().send(at(plainServer().url("/redirect/9")));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, "done");
  EXPECT_EQ(ok->url, plainServer().url("/redirect/0"));

  auto tooLong = keepingClient().send(at(plainServer().url("/redirect/10")));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message,
            fmt::format("GET {}: stopped after 10 redirects", quote(plainServer().url("/redirect/0"))));
}

TEST(HttpClient, LeavesRedirectsAloneWhenNotFollowing) {
  HttpClient client = keepingClient();
  client.followRedirects = false;
  auto response = client.send(at(plainServer().url("/redirect/3")));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 302u);
  EXPECT_EQ(response->headers[http::field::location], "/redirect/2");
}

TEST(HttpClient, RedirectedPostsChangeMethodLikeBrowsers) {
  struct Case {
    int status;
    std::string method, body;
  } cases[] = {{301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "a=1"}, {308, "POST", "a=1"}};
  for (const auto& c : cases) {
    HttpRequest request = at(plainServer().url(fmt::format("/to/{}/echo", c.status)), "POST");
    request.headers = headersOf({{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Quorlen-Desktop", "1"}});
    request.body = "a=1";
    auto response = keepingClient().send(request);
    ASSERT_TRUE(response) << response.error().message;
    const auto echo = echoed(*response);
    EXPECT_EQ(echo["method"], c.method) << c.status;
    EXPECT_EQ(echo["body"], c.body) << c.status;
    EXPECT_EQ(echoedHeader(echo, "X-Quorlen-Desktop"), "1") << c.status;
    EXPECT_EQ(echoedHeader(echo, "Content-Type"), c.method == "GET" ? "<absent>" : "application/x-www-form-urlencoded")
        << c.status;
  }
}

TEST(HttpClient, KeepsTheCookieOnlyOnTheSameHost) {
  struct Case {
    std::string path, cookie;
  } cases[] = {{"/to/302/echo", "tallowmer_session=s1"}, {"/other-host", "<absent>"}};
  for (const auto& c : cases) {
    HttpRequest request = at(plainServer().url(c.path));
    request.headers = headersOf({{"Cookie", "tallowmer_session=s1"}, {"X-Quorlen-Desktop", "1"}});
    auto response = keepingClient().send(request);
    ASSERT_TRUE(response) << response.error().message;
    const auto echo = echoed(*response);
    EXPECT_EQ(echoedHeader(echo, "Cookie"), c.cookie) << c.path;
    EXPECT_EQ(echoedHeader(echo, "X-Quorlen-Desktop"), "1") << c.path;
  }
}

TEST(HttpClient, TimesOutTheWholeExchange) {
  HttpClient client;
  client.timeout = std::chrono::milliseconds(300);
  const auto start = Clock::now();
  auto response = client.send(at(plainServer().url("/hang")));
  ASSERT_FALSE(response);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(response.error().is(std::errc::timed_out));
  EXPECT_EQ(response.error().message, fmt::format("GET {}: timed out", quote(plainServer().url("/hang"))));
}

TEST(HttpClient, TheCallersDeadlineCutsTheExchangeShortToo) {
  HttpClient client;
  client.timeout = std::chrono::seconds(60);
  HttpRequest request = at(plainServer().url("/hang"));
  request.deadline = Clock::now() + std::chrono::milliseconds(200);
  auto response = client.send(request);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(std::errc::timed_out)) << response.error().message;

  request.url = plainServer().url("/status/204");
  request.deadline = Clock::now() - std::chrono::seconds(1);  // already over: nothing is sent
  response = client.send(request);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(std::errc::timed_out)) << response.error().message;
}

TEST(HttpClient, ReportsABodyThatCouldNotBeReadToItsEnd) {
  HttpClient client = keepingClient();
  client.timeout = std::chrono::milliseconds(500);
  auto slow = client.send(at(plainServer().url("/slow-body")));
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(slow->status, 200u);
  EXPECT_EQ(slow->body, "xxxxxxxxxx");
  ASSERT_TRUE(slow->bodyError);
  EXPECT_TRUE(slow->bodyError->is(std::errc::timed_out));
  EXPECT_EQ(slow->bodyError->message, "read response body: timed out");

  client.timeout = std::chrono::seconds(10);
  client.maxBodyBytes = 1000;
  auto big = client.send(at(plainServer().url("/big/100000")));
  ASSERT_TRUE(big) << big.error().message;
  ASSERT_TRUE(big->bodyError);
  EXPECT_EQ(big->bodyError->message, "response body is larger than 1000 bytes");
}

TEST(HttpClient, KeepsOnlyTheAskedPartOfTheBodyAndDrainsTheRest) {
  HttpClient client;
  client.keepBodyBytes = 10;
  auto response = client.send(at(plainServer().url("/big/300000")));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, std::string(10, 'y'));
  EXPECT_FALSE(response->bodyError);
}

TEST(HttpClient, SkipsInterimAnswers) {
  auto response = keepingClient().send(at(plainServer().url("/early-hints")));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "after hints");
}

TEST(HttpClient, RefusedConnectionsSayWhatFailed) {
  const int port = closedPort();
  const std::string url = fmt::format("http://127.0.0.1:{}/", port);
  auto response = HttpClient{}.send(at(url));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(std::errc::connection_refused));
  EXPECT_EQ(response.error().message,
            fmt::format("GET {}: could not connect to 127.0.0.1:{}: connection refused", quote(url), port));
}

TEST(HttpClient, HidesAPasswordInTheAddressFromErrors) {
  const int port = closedPort();
  auto response = HttpClient{}.send(at(fmt::format("http://member:hunter2@127.0.0.1:{}/", port)));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, StartsWith(fmt::format(R"(GET "http://member:xxxxx@127.0.0.1:{}/": )", port)));
  EXPECT_THAT(response.error().message, ::testing::Not(HasSubstr("hunter2")));
}

// A listening socket whose connections are never accepted nor answered: the kernel completes
// the TCP handshake, and then nothing more happens.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpClient, TheTimeOutAlsoCutsATlsHandshakeThatNeverEnds) {
  SilentListener silent;
  HttpClient client;
  client.timeout = std::chrono::milliseconds(300);
  const auto start = Clock::now();
  auto response = client.send(at(fmt::format("https://127.0.0.1:{}/", silent.port())));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(std::errc::timed_out)) << response.error().message;
  // Well before the transport's own handshake bound would end it.
  EXPECT_LT(Clock::now() - start, kTlsHandshakeTimeout);
}

TEST(HttpClient, RejectsRequestsItCannotSend) {
  struct Case {
    HttpRequest request;
    std::string message;
  } cases[] = {
      {at("ftp://127.0.0.1/x"), R"(GET "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {at("http:///nohost"), R"(GET "http:///nohost": no host in request URL)"},
      {at("not a url"), R"(GET "not a url": invalid address: )"},
      {at("http://127.0.0.1/", "BAD METHOD"), R"(BAD METHOD "http://127.0.0.1/": invalid method)"},
      {at("http://127.0.0.1/", "GET", {{"Cookie", "a=1\r\nX-Evil: 1"}}),
       R"(GET "http://127.0.0.1/": invalid header field value for "Cookie")"},
  };
  for (const auto& c : cases) {
    auto response = HttpClient{}.send(c.request);
    ASSERT_FALSE(response) << c.request.url;
    EXPECT_THAT(response.error().message, StartsWith(c.message));
  }
}

TEST(HttpClient, CanBeUsedFromSeveralThreadsAtOnce) {
  const HttpClient client = keepingClient();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto response = client.send(at(plainServer().url("/redirect/2")));
        if (response && response->status == 200 && response->body == "done") {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), 30);
}

TEST(HttpClientOutboundProxy, RequestsGoThroughTheProxyTheEnvironmentNames) {
  RecordingProxy proxy(plainServer().port());
  ScopedEnv httpProxy("HTTP_PROXY", proxy.url());
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  const std::string site =
      fmt::format("http://site.example.test:{}", plainServer().port());  // a name only the proxy knows

  auto echo = keepingClient().send(at(site + "/echo?x=1", "GET", {{"X-Quorlen-Desktop", "1"}}));
  ASSERT_TRUE(echo) << echo.error().message;
  const auto seen = echoed(*echo);
  EXPECT_EQ(seen["path"], "/echo?x=1");
  EXPECT_EQ(echoedHeader(seen, "Host"), fmt::format("site.example.test:{}", plainServer().port()));
  EXPECT_EQ(echoedHeader(seen, "X-Quorlen-Desktop"), "1");

  // Every request of a redirect chain takes the same way.
  auto chain = keepingClient().send(at(site + "/redirect/2"));
  ASSERT_TRUE(chain) << chain.error().message;
  EXPECT_EQ(chain->body, "done");
  EXPECT_THAT(proxy.targets(), ::testing::ElementsAre(site + "/echo?x=1", site + "/redirect/2", site + "/redirect/1",
                                                      site + "/redirect/0"));
}

TEST(HttpClientOutboundProxy, LoopbackAddressesNeverGoThroughIt) {
  RecordingProxy proxy(plainServer().port());
  ScopedEnv httpProxy("HTTP_PROXY", proxy.url());
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto response = keepingClient().send(at(fmt::format("http://{}:{}/status/204", host, plainServer().port())));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 204u);
  }
  EXPECT_TRUE(proxy.targets().empty());
}

// A self-signed certificate for `subjectAltName` (e.g. "IP:127.0.0.1"), made with the openssl
// command in `dir`; returns false when it could not be made.
bool makeCertificate(const TempDir& dir, const std::string& subjectAltName) {
  const std::string command = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=orvane-test -addext subjectAltName={} "
      "-keyout {} -out {} >/dev/null 2>&1",
      subjectAltName, dir / "key.pem", dir / "cert.pem");
  return std::system(command.c_str()) == 0;
}

class HttpClientTls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeCertificate(dir, "IP:127.0.0.1")); }
  TempDir dir;
};

TEST_F(HttpClientTls, RejectsAnUntrustedCertificate) {
  FixtureServer server({"--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  HttpClient client;
  client.timeout = std::chrono::seconds(10);
  auto response = client.send(at(server.url("/status/200", "https")));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message,
              HasSubstr(fmt::format("TLS handshake with 127.0.0.1:{} failed: ", server.port())));
  EXPECT_THAT(response.error().message, HasSubstr("certificate verify failed"));
}

TEST_F(HttpClientTls, AcceptsACertificateTrustedThroughAContext) {
  FixtureServer server({"--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  HttpClient client = keepingClient();
  client.tls = makeClientTlsContext();
  client.tls->load_verify_file(dir / "cert.pem");
  auto response = client.send(at(server.url("/echo", "https")));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(echoed(*response)["path"], "/echo");
}

TEST_F(HttpClientTls, AcceptsACertificateTrustedThroughSslCertFile) {
  FixtureServer server({"--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  ScopedEnv trust("SSL_CERT_FILE", dir / "cert.pem");
  auto response = keepingClient().send(at(server.url("/status/201", "https")));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201u);
}

TEST(HttpClientTlsName, RejectsATrustedCertificateForAnotherName) {
  TempDir dir;
  ASSERT_TRUE(makeCertificate(dir, "DNS:elsewhere.test"));
  FixtureServer server({"--cert", dir / "cert.pem", "--key", dir / "key.pem"});
  HttpClient client = keepingClient();
  client.tls = makeClientTlsContext();
  client.tls->load_verify_file(dir / "cert.pem");
  auto response = client.send(at(server.url("/status/200", "https")));
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message, HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace orvane::net
