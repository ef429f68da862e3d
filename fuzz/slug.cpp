// Whatever is typed, and whatever base domain is set, normalising gives a valid slug, and the
// names derived from it are well formed. Input: "<base domain>\0<typed text>", or just the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "community/names.h"

namespace {

bool isValidSlug(std::string_view slug) {
  if (slug.empty()) {
    return true;
  }
  if (slug.front() == '-' || slug.back() == '-' || slug.find("--") != std::string_view::npos) {
    return false;
  }
  for (const char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    ::setenv(orvane::kTenantBaseDomainEnv, std::string(input.substr(0, nul)).c_str(), 1);
    input.remove_prefix(nul + 1);
  } else {
    ::setenv(orvane::kTenantBaseDomainEnv, "example.com", 1);
  }
  ::unsetenv(orvane::kPublicBaseURLEnv);

  const std::string slug = orvane::normalizeTenantSlugInput(input);
  check(isValidSlug(slug));
  // A slug normalises to itself, or (when it is "www" or the base domain) to the main community.
  const std::string again = orvane::normalizeTenantSlugInput(slug);
  check(again == slug || again.empty());

  const std::string key = orvane::tenantSessionKey(input);
  check(key == (slug.empty() ? std::string(orvane::kDefaultTenantSessionKey) : slug));
  check(!orvane::communityDisplayLabel(input).empty());
  check(!orvane::tenantBaseDomain().empty());
  check(orvane::hostedDesktopAppURLForTenant(input).has_value());  // the default public address is valid
  return 0;
}
