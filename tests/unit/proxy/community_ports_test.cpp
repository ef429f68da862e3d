#include "proxy/community_ports.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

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
      "\n");
  EXPECT_EQ(ports, (CommunityPorts{{"__default__", 41000}, {"acme", 41001}, {"chess-club", 41002}}));
  EXPECT_EQ(decodeCommunityPorts(encodeCommunityPorts(ports)), ports);
}

TEST(CommunityPorts, SessionKeysNameTheirSlug) {
  EXPECT_EQ(tenantSlugOfSessionKey("__default__"), "");
  EXPECT_EQ(tenantSlugOfSessionKey("acme"), "acme");
  EXPECT_EQ(tenantSlugOfSessionKey(""), std::nullopt);
  EXPECT_EQ(tenantSlugOfSessionKey("www"), std::nullopt);
  EXPECT_EQ(tenantSlugOfSessionKey("Acme"), std::nullopt);
  EXPECT_EQ(tenantSlugOfSessionKey("../x"), std::nullopt);
}

TEST(CommunityPorts, AMissingFileHoldsNone) {
  EXPECT_TRUE(readCommunityPorts("/nonexistent/community.ports").empty());
  EXPECT_TRUE(readCommunityPorts("").empty());
}

}  // namespace
}  // namespace orvane
