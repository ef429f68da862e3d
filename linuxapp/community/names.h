// Community names and addresses: every name a user types for a community (a plain name, a host
// name, a whole address) becomes a slug through normalizeTenantSlugInput, and everything else
// (session key, hosted address, labels) is derived from that slug. The base domain is settled
// once at start and passed in; the overloads without it read the environment at that call, for
// start-up and tests.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

// The service's own domain and its public site, used when the environment names none.
inline constexpr std::string_view kDefaultTenantBaseDomain = "orvane.community";
inline constexpr std::string_view kDefaultPublicBaseURL = "https://www.orvane.community";

inline constexpr const char* kTenantBaseDomainEnv = "ORVANE_TENANT_BASE_DOMAIN";
inline constexpr const char* kPublicBaseURLEnv = "ORVANE_PUBLIC_BASE_URL";

// The session key of the main community (the empty slug).
inline constexpr std::string_view kDefaultTenantSessionKey = "__default__";

// The base domain: $ORVANE_TENANT_BASE_DOMAIN trimmed, lower-cased and without one leading
// dot, or the default; never empty.
std::string tenantBaseDomain();

// The community slug for whatever the user typed: lower-case a-z, 0-9 and single inner
// hyphens; empty for the main community. Never fails.
std::string normalizeTenantSlugInput(std::string_view raw, std::string_view baseDomain);
std::string normalizeTenantSlugInput(std::string_view raw);

// The slug of `raw`, or "__default__" for the main community.
std::string tenantSessionKey(std::string_view raw, std::string_view baseDomain);
std::string tenantSessionKey(std::string_view raw);

// The community's hosted address: the public base address with its host replaced by
// "<slug>.<base domain>" (kept as it is for the main community), without query, fragment
// or trailing slashes.
Result<std::string> hostedDesktopAppURLForTenant(std::string_view tenantSlug);
Result<std::string> hostedDesktopAppURL();

// What every hosted address is built from, so that a long-running user (the proxy) reads the
// environment once: the public base address and the base domain, as the environment gives
// them (or their defaults).
struct HostedSiteBase {
  std::string publicBaseURL;
  std::string baseDomain;
};
HostedSiteBase hostedSiteBaseFromEnvironment();
// The hosted address of an already normalised slug, from `base` alone.
Result<std::string> hostedDesktopAppURLForTenant(std::string_view tenantSlug, const HostedSiteBase& base);

// "Main community", or the slug's words capitalised ("acme-sports" gives "Acme Sports").
std::string communityDisplayLabel(std::string_view tenantSlug, std::string_view baseDomain);
std::string communityDisplayLabel(std::string_view tenantSlug);
// The community's host name, built from the base domain alone.
std::string communityHostLabel(std::string_view tenantSlug, std::string_view baseDomain);
std::string communityHostLabel(std::string_view tenantSlug);

// Unicode simple lower-casing of one code point (UnicodeData.txt's lower-case mapping).
char32_t simpleLowerCase(char32_t cp);
// The text lower-cased code point by code point; bytes that are not valid UTF-8 become U+FFFD.
std::string unicodeLower(std::string_view text);

}  // namespace orvane
