// Any bytes in the settings file: loading either fails (without quoting the file) or gives a
// record that survives a save and a second load; after one round trip the record is a fixed
// point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "community/controller.h"
#include "community/names.h"

namespace {

using orvane::appController;
using orvane::appSettings;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::string configHome;

void removeConfigHome() {
  std::error_code ignored;
  std::filesystem::remove_all(configHome, ignored);
}

const std::string& settingsFile() {
  static const std::string path = [] {
    // Memory-backed when possible: every save syncs the file, which is free there.
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "orvane-fuzz-settings-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    configHome = pattern;
    std::atexit(removeConfigHome);
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    ::setenv(orvane::kTenantBaseDomainEnv, "example.com", 1);
    std::filesystem::create_directories(configHome + "/orvane");
    return configHome + "/orvane/chat.settings";
  }();
  return path;
}

void writeInput(std::string_view data) {
  const int fd = ::open(settingsFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  ::close(fd);
}

std::string readBack() {
  std::string content;
  const int fd = ::open(settingsFile().c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0);
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Saves the loaded record unchanged through the controller's own save path (re-saving the
// current session changes nothing), checks the file holds exactly the record, and returns it.
appSettings saveAsIs(appController& controller) {
  const appSettings before = controller.settingsSnapshot();
  controller.setSavedSession(controller.savedSession());
  const appSettings after = controller.settingsSnapshot();
  check(after == before);
  check(readBack() == orvane::encodeSettings(after).value());
  return after;
}

bool isFixed(const std::string& slug) { return orvane::normalizeTenantSlugInput(slug) == slug; }

// A record that loading would give back unchanged: chosen, and every slug already in the
// form a second normalisation keeps ("www!" becomes "www" once and the main community twice).
bool isStable(const appSettings& record) {
  if (!record.TenantInitialized || !isFixed(record.TenantSlug)) {
    return false;
  }
  for (const auto& slug : record.RecentTenants) {
    if (!isFixed(slug)) {
      return false;
    }
  }
  for (const auto& [key, value] : record.TenantSessions) {
    if (key != orvane::kDefaultTenantSessionKey && !isFixed(key)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  writeInput(std::string_view(reinterpret_cast<const char*>(data), size));

  appController first("", -1);
  // A failed load leaves an empty record, which is saved all the same. Its error reaches the
  // log, so it never repeats what the library read of the file.
  if (const auto loaded = first.loadSettings(); !loaded) {
    check(loaded.error().message.find("last read") == std::string::npos);
  }
  const appSettings saved = saveAsIs(first);

  appController second("", -1);
  check(second.loadSettings().has_value());
  const appSettings reloaded = saveAsIs(second);
  if (isStable(saved)) {
    check(reloaded == saved);
  }

  appController third("", -1);
  check(third.loadSettings().has_value());
  check(third.settingsSnapshot() == reloaded);
  return 0;
}
