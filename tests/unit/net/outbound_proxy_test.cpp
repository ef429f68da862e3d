#include "net/outbound_proxy.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvane::net {
namespace {

TEST(OutboundProxyFor, FollowsTheProxyAndNoProxyRules) {
  const OutboundProxyConfig config{
      .httpProxy = "http://proxy.corp:3128",
      .httpsProxy = "127.0.0.1:8888",
      .noProxy =
          " .internal.example, Example.NET,10.0.0.0/8, 192.0.2.1 , [2001:db8::1]:443, *.star.example, "
          "only.port:8080, ,2001:db8:100::/40, 198.51.100.0/33, 203.0.113.130/25",
  };
  struct Case {
    std::string scheme, host, port, proxy;  // proxy "" = direct
  } cases[] = {
      {"http", "site.test", "80", "proxy.corp:3128"},
      {"https", "site.test", "443", "127.0.0.1:8888"},
      {"http", "localhost", "80", ""},
      {"http", "LOCALHOST", "80", ""},
      {"http", "127.0.0.2", "80", ""},
      {"https", "::1", "443", ""},
      {"http", "a.internal.example", "80", ""},
      {"http", "internal.example", "80", "proxy.corp:3128"},
      {"http", "example.net", "80", ""},
      {"http", "sub.example.net", "80", ""},
      {"http", "notexample.net", "80", "proxy.corp:3128"},
      {"http", "10.1.2.3", "80", ""},
      {"http", "11.0.0.1", "80", "proxy.corp:3128"},
      {"http", "192.0.2.1", "8080", ""},
      {"https", "2001:db8::1", "443", ""},
      {"https", "2001:db8::1", "8443", "127.0.0.1:8888"},
      {"http", "x.star.example", "80", ""},
      {"http", "star.example", "80", "proxy.corp:3128"},
      {"http", "only.port", "8080", ""},
      {"http", "only.port", "80", "proxy.corp:3128"},
      {"http", "2001:db8:1ff::9", "80", ""},
      {"http", "2001:db8:200::1", "80", "proxy.corp:3128"},
      {"http", "::ffff:10.2.3.4", "80", ""},
      {"http", "198.51.100.7", "80", "proxy.corp:3128"},  // a prefix longer than the address
      {"http", "203.0.113.200", "80", ""},                // host bits in the entry are ignored
      {"http", "203.0.113.7", "80", "proxy.corp:3128"},
  };
  for (const auto& c : cases) {
    auto proxy = outboundProxyFor(config, c.scheme, c.host, c.port);
    ASSERT_TRUE(proxy) << c.host << ": " << proxy.error().message;
    const std::string got = *proxy ? (*proxy)->host + ":" + (*proxy)->port : "";
    EXPECT_EQ(got, c.proxy) << c.scheme << "://" << c.host << ":" << c.port;
  }
}

TEST(OutboundProxyFor, EverythingBypassesWithAStar) {
  const OutboundProxyConfig config{.httpProxy = "http://p:1", .httpsProxy = "http://p:1", .noProxy = "*"};
  auto proxy = outboundProxyFor(config, "https", "site.test", "443");
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->has_value());
}

TEST(OutboundProxyFor, NoVariableMeansDirect) {
  auto proxy = outboundProxyFor(OutboundProxyConfig{}, "https", "site.test", "443");
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->has_value());
}

TEST(OutboundProxyFor, ReadsCredentialsAndDefaultPort) {
  const OutboundProxyConfig config{.httpProxy = "http://us%20er:p%40ss@proxy.corp", .httpsProxy = "", .noProxy = ""};
  auto proxy = outboundProxyFor(config, "http", "site.test", "80");
  ASSERT_TRUE(proxy && proxy->has_value());
  EXPECT_EQ((*proxy)->host, "proxy.corp");
  EXPECT_EQ((*proxy)->port, "80");
  EXPECT_EQ((*proxy)->authorization, "Basic dXMgZXI6cEBzcw==");  // "us er:p@ss"
}

TEST(OutboundProxyFor, RefusesProxiesItCannotUse) {
  const OutboundProxyConfig socks{.httpProxy = "socks5://127.0.0.1:1080", .httpsProxy = "", .noProxy = ""};
  auto proxy = outboundProxyFor(socks, "http", "site.test", "80");
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().message, "unsupported outbound proxy scheme \"socks5\"");

  const OutboundProxyConfig broken{.httpProxy = "http://user:secret@[::1", .httpsProxy = "", .noProxy = ""};
  auto bad = outboundProxyFor(broken, "http", "site.test", "80");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("secret"), std::string::npos);  // never shows credentials
}

TEST(OutboundProxyFromEnvironment, UpperCaseFirstThenLowerCase) {
  testing::ScopedEnv httpUpper("HTTP_PROXY", "http://upper:1");
  testing::ScopedEnv httpLower("http_proxy", "http://lower:1");
  testing::ScopedEnv httpsUpper("HTTPS_PROXY", "");
  testing::ScopedEnv httpsLower("https_proxy", "http://lower:2");
  testing::ScopedEnv noUpper("NO_PROXY", std::nullopt);
  testing::ScopedEnv noLower("no_proxy", "example.org");
  const auto config = outboundProxyFromEnvironment();
  EXPECT_EQ(config.httpProxy, "http://upper:1");
  EXPECT_EQ(config.httpsProxy, "http://lower:2");  // an empty upper-case value counts as unset
  EXPECT_EQ(config.noProxy, "example.org");
}

TEST(IsLoopbackHost, KnowsLocalhostAndLoopbackAddresses) {
  EXPECT_TRUE(isLoopbackHost("localhost"));
  EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackHost("127.8.9.10"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  EXPECT_FALSE(isLoopbackHost("localhost.example"));
  EXPECT_FALSE(isLoopbackHost("10.0.0.1"));
  EXPECT_FALSE(isLoopbackHost("site.test"));
}

}  // namespace
}  // namespace orvane::net
