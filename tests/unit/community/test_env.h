// Test helpers for the community tests: environment variables set for one test and restored
// afterwards, and a fresh temporary directory removed with everything in it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "community/settings.h"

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

// Sets (or, with nullopt, unsets) one environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { apply(old_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-community-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
