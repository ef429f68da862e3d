// The controller: the one object every part of the app shares. It owns the proxy address
// under `mu` and the settings record under `settingsMu`; the two locks are independent, and no
// operation holds both or calls another locking operation while holding one. Every change of
// the settings record is made and encoded under one write hold; the file is written after that
// hold ends, under `fileMu`, so a slow disk never keeps the proxy from reading the record. The
// newest encoding always reaches the file last.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "community/names.h"
#include "community/settings.h"
#include "core/error.h"
#include "core/log.h"

namespace orvane {

// What choosing a community did: the slug now chosen (the previous one when the save
// failed), whether it differs from the previous one, and the save's outcome.
struct TenantSelection {
  std::string slug;
  bool changed = false;
  Status status;
};

class appController {
 public:
  // The base domain and the mode are settled once, at start (see tenantBaseDomain and
  // shouldUseLocalDesktopServer); every name the controller normalises afterwards, on any
  // thread, is read against that base domain.
  appController(std::string repoRoot, int logger, std::string baseDomain = tenantBaseDomain(),
                bool developerMode = false)
      : repoRoot(std::move(repoRoot)),
        logger(logger),
        baseDomain(std::move(baseDomain)),
        developerMode(developerMode) {}
  appController(const appController&) = delete;
  appController& operator=(const appController&) = delete;

  // One timestamped line in the log; does nothing when no log file is set.
  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (logger >= 0) {
      writeLogLine(logger, fmt::format(format, std::forward<Args>(args)...));
    }
  }

  // Reads the settings file (from the configuration directory) into the record; a missing
  // file gives an empty record, a broken one an empty record and the error.
  Status loadSettings();
  // The settings file's path; empty until loadSettings resolved it. Read without a lock: it is
  // set once at start-up, before any other task runs.
  [[nodiscard]] const std::string& settingsFilePath() const { return settingsPath; }

  // The proxy's address, recorded once it listens; the heartbeat pings through it.
  void setProxyURL(std::string_view proxyURL);
  [[nodiscard]] std::string desktopProxyURL() const;

  [[nodiscard]] bool isTenantConfigured() const;
  [[nodiscard]] std::string currentTenantSlug() const;
  [[nodiscard]] Result<std::string> currentHostedDesktopAppURL() const;
  TenantSelection updateTenantSelection(std::string_view raw);
  [[nodiscard]] std::vector<std::string> recentTenants() const;
  Status removeRecentTenant(std::string_view tenantSlug);
  void setSavedSession(std::string_view sessionID);
  [[nodiscard]] std::string savedSession() const;
  // The same for the community `tenantSlug`, whichever community is current: what a request
  // bound to a community saves and attaches.
  void setSavedSessionFor(std::string_view tenantSlug, std::string_view sessionID);
  [[nodiscard]] std::string savedSessionFor(std::string_view tenantSlug) const;
  // The same, appended to `out`; false (and `out` unchanged) when nothing is saved.
  bool appendSavedSessionFor(std::string_view tenantSlug, std::string& out) const;

  // A stand-in that answers for the community `tenantSlug` alone: this controller's log and
  // settings path, `tenantSlug` as its current community, nothing else of the record, and no
  // settings file written. For the steps that work on "the current community" (the credential
  // store) on behalf of a request bound to a community that may no longer be current.
  [[nodiscard]] std::unique_ptr<appController> standInFor(std::string_view tenantSlug) const;

  // A copy of the settings record, for tests and diagnostics.
  [[nodiscard]] appSettings settingsSnapshot() const;

  // Tests only: runs inside every session save's file write (after the record's lock is
  // released), so a test can make the disk look slow. Set before any other thread uses the controller.
  std::function<void()> beforeSessionSaveForTests;
  // Tests only: the same inside every other settings write (a community chosen or forgotten).
  std::function<void()> beforeSettingsSaveForTests;

  const std::string repoRoot;    // set at creation, never changed
  const int logger;              // the log file's descriptor, or -1
  const std::string baseDomain;  // set at creation, never changed
  const bool developerMode;      // the local server stands for every community

 private:
  mutable std::shared_mutex mu;  // guards proxyURL
  std::string proxyURL;

  // An encoding of the record, numbered in the order the changes were made.
  struct PendingSave {
    Result<std::string> encoded;
    std::uint64_t generation = 0;
    // A session change: nothing to do when the file already holds these bytes.
    bool sessionSave = false;
  };
  // Saves the session for `tenantSlug`, or for the current community when it is nullopt.
  void saveSession(const std::optional<std::string>& tenantSlug, std::string_view sessionID);
  // The caller holds settingsMu.
  [[nodiscard]] std::string_view savedSessionLocked(const std::string& sessionKey) const;
  // Encodes the record for the file; the caller holds settingsMu for writing.
  PendingSave encodeSettingsLocked();
  // Writes an encoding unless a newer one has been written already (its outcome is returned
  // then). Takes fileMu, never settingsMu.
  Status writeSettings(PendingSave save);

  std::string settingsPath;              // set once by loadSettings
  bool standIn = false;                  // made by standInFor: never writes the file
  mutable std::shared_mutex settingsMu;  // guards settings and generation
  appSettings settings;
  std::uint64_t generation = 0;

  std::mutex fileMu;  // guards the three below
  std::uint64_t writtenGeneration = 0;
  std::string writtenBytes;  // what the file holds, as far as this app knows
  Status writtenStatus;
};

}  // namespace orvane
