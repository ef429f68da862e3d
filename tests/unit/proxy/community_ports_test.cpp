#include "proxy/community_ports.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

constexpr std::string_view kBase = "example.test";

TEST(CommunityPorts, ReadsOnlyWhatIsASessionKeyAndAPort) {
  const CommunityPorts ports = decodeCommunityPorts(
      "__default__ 41000\n"
      "acme 41001\r\n"
      "  chess-club   41002  \n"
      "Acme 41003\n"    // not a slug as stored
      "www 41004\n"     // the main community's key is __default__
      "beta 0\n"        // no port
      "gamma 65536\n"   // beyond the ports
      "delta 41005x\n"  // not a number
      "epsilon\n"       // no port at all
      "-bad- 41006\n"
      "\n",
      kBase);
  EXPECT_EQ(ports, (CommunityPorts{{"__default__", 41000}, {"acme", 41001}, {"chess-club", 41002}}));
  EXPECT_EQ(decodeCommunityPorts(encodeCommunityPorts(ports), kBase), ports);
}

TEST(CommunityPorts, SessionKeysNameTheirSlug) {
  EXPECT_EQ(tenantSlugOfSessionKey("__default__", kBase), "");
  EXPECT_EQ(tenantSlugOfSessionKey("acme", kBase), "acme");
  EXPECT_EQ(tenantSlugOfSessionKey("", kBase), std::nullopt);
  EXPECT_EQ(tenantSlugOfSessionKey("www", kBase), std::nullopt);
  EXPECT_EQ(tenantSlugOfSessionKey("Acme", kBase), std::nullopt);
  EXPECT_EQ(tenantSlugOfSessionKey("../x", kBase), std::nullopt);
  // The base domain is the one given, whatever the environment says.
  EXPECT_EQ(tenantSlugOfSessionKey("example", "example"), std::nullopt);
  EXPECT_EQ(tenantSlugOfSessionKey("example", kBase), "example");
}

TEST(CommunityPorts, AMissingFileHoldsNone) {
  EXPECT_TRUE(readCommunityPorts("/nonexistent/community.ports", kBase).empty());
  EXPECT_TRUE(readCommunityPorts("", kBase).empty());
}

}  // namespace
}  // namespace orvane
