// Test helpers for the community tests: readable records in failure messages and whole-file
// reads and writes (directories and environment changes come from support/temp_dir.h).
#pragma once

#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "community/settings.h"
#include "support/temp_dir.h"

namespace orvane {

// Readable test failures for records.
inline void PrintTo(const appSettings& s, std::ostream* out) {
  *out << "{RememberLogin=" << s.RememberLogin << " SavedSession=\"" << s.SavedSession
       << "\" TenantInitialized=" << s.TenantInitialized << " TenantSlug=\"" << s.TenantSlug << "\" TenantSessions={";
  for (const auto& [key, value] : s.TenantSessions) {
    *out << "\"" << key << "\": \"" << value << "\", ";
  }
  *out << "} RecentTenants=[";
  for (const auto& slug : s.RecentTenants) {
    *out << "\"" << slug << "\", ";
  }
  *out << "]}";
}

}  // namespace orvane

namespace orvane::testing {

inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace orvane::testing
