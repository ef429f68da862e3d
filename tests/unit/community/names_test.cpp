#include "community/names.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/text.h"
#include "unit/community/test_env.h"

namespace orvane {
namespace {

using testing::ScopedEnv;

class NamesTest : public ::testing::Test {
 protected:
  ScopedEnv baseDomain{kTenantBaseDomainEnv, "example.com"};
  ScopedEnv publicBase{kPublicBaseURLEnv, std::nullopt};
};

TEST_F(NamesTest, SlugNormalisation) {
  struct Case {
    std::string input, slug;
  } cases[] = {
      {"Acme Sports Club", "acme-sports-club"},
      {"  Acme_Sports__Club  ", "acme-sports-club"},
      {"https://Acme.Example.com:8443/feed?x=1", "acme"},
      {"ftp://acme", "acme"},
      {"acme.example.com.", "acme"},
      {"acme..", "acme"},
      {"a.b.example.com", "a-b"},
      {"acme.example.com.example.com", "acme-example-com"},
      {"x.www.example.com", "x-www"},
      {"acme.example.org", "acme-example-org"},
      {"acme:8080", "acme8080"},
      {"https://", "https"},
      {"www", ""},
      {"WWW", ""},
      {"example.com", ""},
      {"www.example.com", ""},
      {"https://www.example.com/", ""},
      {".example.com", ""},
      {"a - b", "a-b"},
      {"a!-!b", "a-b"},
      {"a!b", "ab"},
      {"Caf\u00e9-Cr\u00e8me!", "caf-crme"},
      {"--Acme--", "acme"},
      {"acme\texample", "acme-example"},
      {"-", ""},
      {".", ""},
      {"www!", "www"},
      {"__default__", "default"},
      {"", ""},
      {" \t\n", ""},
      // Host extraction details.
      {"https://user:secret@Acme.example.com/x", "acme"},
      {"https://acme:", "acme"},
      {"https://acme:abc/", "httpsacmeabc"},  // a non-numeric port does not parse: taken as typed
      {"http://[::1]:8080/", "1"},
      {"https://:8080", ""},  // a host part with no host name is the main community
      {"https:///x", "httpsx"},
      {"https://caf%c3%a9.example.com", "caf"},
      {"see https://acme.example.com", "see-httpsacme"},
      // Unicode white space, case and bytes that are not UTF-8.
      {"\u3000Acme\u00a0Club\u2003", "acme-club"},
      {"\u212Aite", "kite"},
      {"\u0130nn", "inn"},
      {"\u0395\u03bb\u03bb\u03ac\u03b4\u03b1", ""},
      {"\u041f\u0440\u0438\u0432\u0435\u0442", ""},
      {"\u4e2d\u6587", ""},
      {"a\xff-\xfe"
       "b",
       "a-b"},
      {"a\xc3"
       "b",
       "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeTenantSlugInput(c.input), c.slug) << "input: " << c.input;
  }
}

TEST_F(NamesTest, SlugNormalisationIsNotIdempotentWhenDroppedCharactersLeaveWww) {
  EXPECT_EQ(normalizeTenantSlugInput("www!"), "www");
  EXPECT_EQ(normalizeTenantSlugInput("www"), "");
}

TEST_F(NamesTest, SlugFollowsTheBaseDomain) {
  ScopedEnv other(kTenantBaseDomainEnv, "Club.ORG");
  EXPECT_EQ(normalizeTenantSlugInput("acme.club.org"), "acme");
  EXPECT_EQ(normalizeTenantSlugInput("www.club.org"), "");
  EXPECT_EQ(normalizeTenantSlugInput("acme.example.com"), "acme-example-com");
}

TEST(TenantBaseDomain, TrimsLowerCasesAndDropsOneLeadingDot) {
  struct Case {
    std::optional<std::string> env;
    std::string domain;
  } cases[] = {
      {std::nullopt, std::string(kDefaultTenantBaseDomain)},
      {"", std::string(kDefaultTenantBaseDomain)},
      {" \t ", std::string(kDefaultTenantBaseDomain)},
      {".", std::string(kDefaultTenantBaseDomain)},
      {" .Example.COM ", "example.com"},
      {"..example.com", ".example.com"},
      {"example.com.", "example.com."},
      {"Example.com:8080", "example.com:8080"},
      {"exa mple.com", "exa mple.com"},
      {"B\u00dcCHER.example", "b\u00fccher.example"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kTenantBaseDomainEnv, c.env);
    EXPECT_EQ(tenantBaseDomain(), c.domain) << "env: " << c.env.value_or("(unset)");
  }
}

TEST_F(NamesTest, SessionKey) {
  EXPECT_EQ(tenantSessionKey(""), "__default__");
  EXPECT_EQ(tenantSessionKey("www.example.com"), "__default__");
  EXPECT_EQ(tenantSessionKey(" Acme Club "), "acme-club");
  EXPECT_EQ(tenantSessionKey("__default__"), "default");
}

TEST_F(NamesTest, HostedAddress) {
  struct Case {
    std::optional<std::string> publicBase;
    std::string slug, url;
  } cases[] = {
      {std::nullopt, "", std::string(kDefaultPublicBaseURL)},
      {std::nullopt, "acme", "https://acme.example.com"},
      {"  ", "acme", "https://acme.example.com"},
      {"https://www.example.com/app/", "", "https://www.example.com/app"},
      {"https://www.example.com/app/", "acme", "https://acme.example.com/app"},
      {"www.example.com/app", "", "https://www.example.com/app"},
      {"localhost:5000", "", "https://localhost:5000"},
      {"http://localhost:5000/?x=1#top", "", "http://localhost:5000"},
      {"http://localhost:5000/?x=1#top", "acme", "http://acme.example.com"},
      {"https://user:pw@www.example.com:8443/a//", "Acme Club", "https://user:pw@acme-club.example.com/a"},
      {"https://www.example.com", "https://www.example.com/", "https://www.example.com"},
      {"HTTPS://WWW.Example.com/App", "", "https://WWW.Example.com/App"},
      {"http://[::1]:8080/", "", "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kPublicBaseURLEnv, c.publicBase);
    const auto url = hostedDesktopAppURLForTenant(c.slug);
    ASSERT_TRUE(url.has_value()) << c.publicBase.value_or("(unset)") << ": " << url.error().message;
    EXPECT_EQ(*url, c.url) << c.publicBase.value_or("(unset)") << " / " << c.slug;
  }
}

TEST_F(NamesTest, HostedAddressOfTheMainCommunity) {
  EXPECT_EQ(hostedDesktopAppURL().value_or("error"), kDefaultPublicBaseURL);
  ScopedEnv env(kPublicBaseURLEnv, "http://127.0.0.1:9000/");
  EXPECT_EQ(hostedDesktopAppURL().value_or("error"), "http://127.0.0.1:9000");
}

TEST_F(NamesTest, HostedAddressWithTheDefaultBaseDomain) {
  ScopedEnv env(kTenantBaseDomainEnv, std::nullopt);
  EXPECT_EQ(hostedDesktopAppURLForTenant("acme").value_or("error"), "https://acme.orvane.community");
}

TEST_F(NamesTest, HostedAddressEscapesOddBaseDomains) {
  ScopedEnv env(kTenantBaseDomainEnv, "exa mple.com:8080");
  EXPECT_EQ(hostedDesktopAppURLForTenant("acme").value_or("error"), "https://acme.exa%20mple.com:8080");
}

TEST(HostedAddress, KeepsHostCharactersAndEscapesTheRest) {
  struct Case {
    std::string baseDomain, url;
  } cases[] = {
      {"example.com", "https://acme.example.com"},
      {"Ex-am_ple.c~m", "https://acme.Ex-am_ple.c~m"},
      // sub-delimiters, ":" and brackets stand in a host part as they are, and so do quotes and angles
      {"!$&'()*+,;=.com", "https://acme.!$&'()*+,;=.com"},
      {"[::1]:8080", "https://acme.[::1]:8080"},
      {"<q>\".com", "https://acme.<q>\".com"},
      // what would end or change the host part
      {"a/b?c#d", "https://acme.a%2Fb%3Fc%23d"},
      {"user@host", "https://acme.user%40host"},
      {"ex%61mple.com", "https://acme.ex%2561mple.com"},
      {"a b\\c{}|^`", "https://acme.a%20b%5Cc%7B%7D%7C%5E%60"},
      // control bytes, DEL and non-ASCII bytes, with upper-case digits
      {std::string("a\0b\t\r\n\x7f", 7), "https://acme.a%00b%09%0D%0A%7F"},
      {"caf\xc3\xa9.com", "https://acme.caf%C3%A9.com"},
  };
  for (const auto& c : cases) {
    const HostedSiteBase base{.publicBaseURL = "https://orvane.example", .baseDomain = c.baseDomain};
    EXPECT_EQ(hostedDesktopAppURLForTenant("acme", base).value_or("error"), c.url) << c.baseDomain;
  }
}

TEST_F(NamesTest, HostedAddressErrors) {
  struct Case {
    std::string publicBase, message;
  } cases[] = {
      {"https:///x", R"(desktop upstream URL "https:///x" is missing a scheme or host)"},
      {"https://user@", R"(desktop upstream URL "https://user@" is missing a scheme or host)"},
      {"/a://b", R"(desktop upstream URL "/a://b" is missing a scheme or host)"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kPublicBaseURLEnv, c.publicBase);
    for (const char* slug : {"", "acme"}) {
      const auto url = hostedDesktopAppURLForTenant(slug);
      ASSERT_FALSE(url.has_value()) << c.publicBase;
      EXPECT_EQ(url.error().message, c.message);
    }
  }
}

TEST_F(NamesTest, HostedAddressParseErrors) {
  for (const std::string publicBase : {"https://host:abc/", "http://a b.example.com", "://nothing"}) {
    ScopedEnv env(kPublicBaseURLEnv, publicBase);
    const auto url = hostedDesktopAppURLForTenant("acme");
    ASSERT_FALSE(url.has_value()) << publicBase;
    const std::string prefix = "could not parse desktop upstream URL " + quote(publicBase) + ": ";
    EXPECT_TRUE(url.error().message.starts_with(prefix)) << url.error().message;
    ASSERT_NE(url.error().cause, nullptr);
    EXPECT_FALSE(url.error().cause->message.empty());
  }
}

TEST_F(NamesTest, DisplayLabel) {
  struct Case {
    std::string slug, label;
  } cases[] = {
      {"", "Main community"},       {"www.example.com", "Main community"},
      {"chess-club", "Chess Club"}, {"acme-sports-club", "Acme Sports Club"},
      {"3d-club", "3d Club"},       {"Acme", "Acme"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(communityDisplayLabel(c.slug), c.label) << c.slug;
  }
}

TEST_F(NamesTest, HostLabelUsesTheBaseDomainOnly) {
  ScopedEnv env(kPublicBaseURLEnv, "http://localhost:5000/app");
  EXPECT_EQ(communityHostLabel(""), "www.example.com");
  EXPECT_EQ(communityHostLabel("acme"), "acme.example.com");
  EXPECT_EQ(communityHostLabel("Chess Club"), "chess-club.example.com");
}

TEST(UnicodeLower, SimpleCaseMapping) {
  struct Case {
    char32_t in, out;
  } cases[] = {
      {U'A', U'a'},   {U'z', U'z'},   {U'1', U'1'},       {0xC9, 0xE9},     {0xE9, 0xE9},     {0x130, U'i'},
      {0x212A, U'k'}, {0x212B, 0xE5}, {0x391, 0x3B1},     {0x3A3, 0x3C3},   {0x100, 0x101},   {0x101, 0x101},
      {0x41F, 0x43F}, {0x1E9E, 0xDF}, {0x10400, 0x10428}, {0xFF21, 0xFF41}, {0x4E2D, 0x4E2D}, {0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(simpleLowerCase(c.in)), static_cast<std::uint32_t>(c.out))
        << std::hex << static_cast<std::uint32_t>(c.in);
  }
  EXPECT_EQ(unicodeLower("AbC \u00c9\u212a"), "abc \u00e9k");
  EXPECT_EQ(unicodeLower("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace orvane
