// The settings record: the chosen community, the recently used ones and each community's
// session cookie, kept in one small JSON file. The list and map functions here never change
// their input; an empty list or map stands for an absent one, so the file omits it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "community/names.h"
#include "core/error.h"

namespace orvane {

struct appSettings {
  bool RememberLogin = false;  // true exactly when TenantSessions holds a non-blank value
  std::string SavedSession;    // the single session of old files; moved into TenantSessions
  bool TenantInitialized = false;
  std::string TenantSlug;
  std::map<std::string, std::string> TenantSessions;  // session key -> session cookie value
  std::vector<std::string> RecentTenants;             // slugs, most recent first

  bool operator==(const appSettings&) const = default;
};

inline constexpr std::size_t kMaxRecentTenants = 12;
// A settings file is a few hundred bytes; a longer one is not read at all (it could otherwise
// make the app as large as the file).
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{4} << 20;

// Names are normalised against `baseDomain` (the controller's, settled at start); without it,
// against the environment's at that call.
// Each non-blank value, trimmed, filed under the session key of its key.
std::map<std::string, std::string> normalizeTenantSessions(const std::map<std::string, std::string>& raw,
                                                           std::string_view baseDomain = tenantBaseDomain());
// Normalised slugs, first one per session key, at most kMaxRecentTenants.
std::vector<std::string> normalizeRecentTenants(const std::vector<std::string>& items,
                                                std::string_view baseDomain = tenantBaseDomain());
// `tenantSlug` first, then the other entries.
std::vector<std::string> prependRecentTenant(const std::vector<std::string>& items, std::string_view tenantSlug,
                                             std::string_view baseDomain = tenantBaseDomain());
// The entries without `tenantSlug`.
std::vector<std::string> removeRecentTenantEntry(const std::vector<std::string>& items, std::string_view tenantSlug,
                                                 std::string_view baseDomain = tenantBaseDomain());
// True when some value is non-blank.
bool hasTenantSessions(const std::map<std::string, std::string>& raw);

// The file's bytes for a record: indented JSON, members in field order, unset ones left out.
Result<std::string> encodeSettings(const appSettings& settings);
// A record from the file's bytes, as read (not normalised); blank content gives an empty record.
Result<appSettings> decodeSettings(std::string_view content);

}  // namespace orvane
