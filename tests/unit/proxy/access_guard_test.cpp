#include "proxy/access_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvane {
namespace {

constexpr std::string_view kProxyHost = "127.0.0.1:41234";

struct GuardCase {
  const char* name;
  http::verb method;
  std::vector<std::pair<std::string, std::string>> fields;
  unsigned expectedStatus;  // 0: allowed
  std::string_view expectedReason;
};

http::request_header<> makeHeader(http::verb method, const std::vector<std::pair<std::string, std::string>>& fields) {
  http::request_header<> header;
  header.method(method);
  header.target("/x");
  header.version(11);
  for (const auto& [name, value] : fields) {
    header.insert(name, value);
  }
  return header;
}

using F = std::vector<std::pair<std::string, std::string>>;
const F kOwnHost{{"Host", "127.0.0.1:41234"}};

F withOwnHost(F more) {
  F all = kOwnHost;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST(CheckDesktopAccessTest, ActsOnHostOriginAndFetchMetadata) {
  const std::vector<GuardCase> cases = {
      // The window's own traffic.
      {"own host GET", http::verb::get, kOwnHost, 0, ""},
      {"host case and spaces", http::verb::get, {{"Host", " 127.0.0.1:41234 "}}, 0, ""},
      {"same-origin POST", http::verb::post,
       withOwnHost({{"Origin", "http://127.0.0.1:41234"}, {"Sec-Fetch-Site", "same-origin"}}), 0, ""},
      {"origin in upper case", http::verb::post, withOwnHost({{"Origin", "HTTP://127.0.0.1:41234"}}), 0, ""},
      {"user-typed POST (none)", http::verb::post, withOwnHost({{"Sec-Fetch-Site", "none"}}), 0, ""},
      {"heartbeat: neither header", http::verb::post, kOwnHost, 0, ""},
      {"cross-site top-level navigation", http::verb::get,
       withOwnHost({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}),
       0, ""},
      {"navigation without a destination", http::verb::get,
       withOwnHost({{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}}), 0, ""},
      {"foreign origin OPTIONS without fetch metadata", http::verb::options,
       withOwnHost({{"Origin", "https://evil.example"}}), 0, ""},
      {"own upgrade", http::verb::get,
       withOwnHost({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Origin", "http://127.0.0.1:41234"}}), 0, ""},
      {"upgrade without origin", http::verb::get, withOwnHost({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}), 0,
       ""},
      {"foreign origin without upgrade on GET", http::verb::get, withOwnHost({{"Origin", "https://evil.example"}}), 0,
       ""},

      // DNS rebinding and anything else not addressed to the proxy.
      {"foreign host", http::verb::get, {{"Host", "evil.example:41234"}}, 421, "foreign host"},
      {"localhost is another name", http::verb::get, {{"Host", "localhost:41234"}}, 421, "foreign host"},
      {"other port", http::verb::get, {{"Host", "127.0.0.1:41235"}}, 421, "foreign host"},
      {"no port", http::verb::get, {{"Host", "127.0.0.1"}}, 421, "foreign host"},
      {"no host", http::verb::get, {}, 421, "foreign host"},
      {"empty host", http::verb::get, {{"Host", ""}}, 421, "foreign host"},
      {"two hosts", http::verb::get, {{"Host", "127.0.0.1:41234"}, {"Host", "evil.example"}}, 421, "foreign host"},
      {"foreign host wins over a same-origin POST",
       http::verb::post,
       {{"Host", "evil.example"}, {"Origin", "http://127.0.0.1:41234"}},
       421,
       "foreign host"},

      // Reads from other sites: whatever the method, only a top-level navigation passes.
      {"cross-site fetch GET", http::verb::get,
       withOwnHost({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Origin", "https://evil.example"}}),
       403, "cross-site request"},
      {"cross-site GET without a mode", http::verb::get, withOwnHost({{"Sec-Fetch-Site", "cross-site"}}), 403,
       "cross-site request"},
      {"cross-site frame", http::verb::get,
       withOwnHost({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}),
       403, "cross-site request"},
      {"same-site script", http::verb::get,
       withOwnHost({{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "script"}}), 403,
       "cross-site request"},
      {"cross-site HEAD navigation", http::verb::head,
       withOwnHost({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}),
       403, "cross-site request"},
      {"cross-site OPTIONS", http::verb::options, withOwnHost({{"Sec-Fetch-Site", "cross-site"}}), 403,
       "cross-site request"},
      {"navigation POST", http::verb::post,
       withOwnHost({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}),
       403, "cross-site request"},
      {"a second, foreign mode", http::verb::get,
       withOwnHost({{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Mode", "cors"}}), 403,
       "cross-site request"},

      // Unsafe methods from other sites.
      {"cross-site POST", http::verb::post, withOwnHost({{"Sec-Fetch-Site", "cross-site"}}), 403, "cross-site request"},
      {"same-site POST (another port)", http::verb::post, withOwnHost({{"Sec-Fetch-Site", "same-site"}}), 403,
       "cross-site request"},
      {"fetch metadata decides over a matching origin", http::verb::post,
       withOwnHost({{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://127.0.0.1:41234"}}), 403,
       "cross-site request"},
      {"unknown fetch metadata", http::verb::put, withOwnHost({{"Sec-Fetch-Site", "whatever"}}), 403,
       "cross-site request"},
      {"foreign origin POST", http::verb::post, withOwnHost({{"Origin", "https://evil.example"}}), 403,
       "foreign origin"},
      {"origin on another port", http::verb::delete_, withOwnHost({{"Origin", "http://127.0.0.1:41235"}}), 403,
       "foreign origin"},
      {"https origin of the proxy host", http::verb::patch, withOwnHost({{"Origin", "https://127.0.0.1:41234"}}), 403,
       "foreign origin"},
      {"null origin", http::verb::post, withOwnHost({{"Origin", "null"}}), 403, "foreign origin"},
      {"empty origin", http::verb::post, withOwnHost({{"Origin", ""}}), 403, "foreign origin"},
      {"second origin foreign", http::verb::post,
       withOwnHost({{"Origin", "http://127.0.0.1:41234"}, {"Origin", "https://evil.example"}}), 403, "foreign origin"},

      // Upgrades.
      {"foreign upgrade", http::verb::get,
       withOwnHost(
           {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}, {"Origin", "https://evil.example"}}),
       403, "cross-origin upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = checkDesktopAccess(makeHeader(c.method, c.fields), kProxyHost);
    if (c.expectedStatus == 0) {
      EXPECT_FALSE(refusal) << refusal->reason;
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(static_cast<unsigned>(refusal->status), c.expectedStatus);
    EXPECT_EQ(refusal->reason, c.expectedReason);
    EXPECT_FALSE(refusal->text.empty());
  }
}

TEST(DropCorsGrantsTest, RemovesEveryAllowHeaderOnly) {
  http::fields fields;
  fields.insert("Access-Control-Allow-Origin", "https://evil.example");
  fields.insert("access-control-allow-credentials", "true");
  fields.insert("Access-Control-Allow-Headers", "X-A");
  fields.insert("Access-Control-Max-Age", "60");
  fields.insert("Content-Type", "text/html");
  dropCorsGrants(fields);
  std::vector<std::string> left;
  for (const auto& field : fields) {
    left.emplace_back(field.name_string());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"Access-Control-Max-Age", "Content-Type"}));
}

TEST(CarriesForeignOriginTest, NamesEveryOriginButTheProxysOwn) {
  const std::vector<std::pair<F, bool>> cases = {
      {{}, false},
      {{{"Origin", "http://127.0.0.1:41234"}}, false},
      {{{"Origin", "https://evil.example"}}, true},
      {{{"Origin", "null"}}, true},
      {{{"Origin", "http://127.0.0.1:41234"}, {"Origin", "http://127.0.0.1:1"}}, true},
  };
  for (const auto& [fields, foreign] : cases) {
    EXPECT_EQ(carriesForeignOrigin(makeHeader(http::verb::get, fields), kProxyHost), foreign) << fields.size();
  }
}

}  // namespace
}  // namespace orvane
