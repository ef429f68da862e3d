#include "community/controller.h"

#include <mutex>

#include "community/names.h"
#include "core/file.h"
#include "core/paths.h"
#include "core/text.h"

namespace orvane {

namespace {

std::string_view trimProxyURL(std::string_view url) {
  url = trimSpace(url);
  while (url.ends_with('/')) {
    url.remove_suffix(1);
  }
  return url;
}

}  // namespace

void appController::setProxyURL(std::string_view url) {
  const std::unique_lock lock(mu);
  proxyURL = trimProxyURL(url);
}

std::string appController::desktopProxyURL() const {
  const std::shared_lock lock(mu);
  return proxyURL;
}

Status appController::loadSettings() {
  auto path = resolveSettingsPath();
  if (!path) {
    return fail(path.error());
  }
  settingsPath = std::move(*path);

  auto content = readWholeFile(settingsPath);
  if (!content) {
    if (content.error().is(std::errc::no_such_file_or_directory)) {
      const std::unique_lock lock(settingsMu);
      settings = appSettings{};
      return {};
    }
    return fail(wrapf(content.error(), "could not read {}", settingsPath));
  }

  auto decoded = decodeSettings(*content);
  if (!decoded) {
    return fail(wrapf(decoded.error(), "could not parse {}", settingsPath));
  }
  appSettings next = std::move(*decoded);

  // A file written before communities existed: its community counts as chosen.
  if (!trimSpace(*content).empty() && !next.TenantInitialized) {
    next.TenantInitialized = true;
    next.TenantSlug = normalizeTenantSlugInput(next.TenantSlug);
  }
  next.TenantSlug = normalizeTenantSlugInput(next.TenantSlug);
  next.TenantSessions = normalizeTenantSessions(next.TenantSessions);
  next.RecentTenants = normalizeRecentTenants(next.RecentTenants);
  // The single session of old files belongs to the community they had chosen.
  if (const std::string_view legacy = trimSpace(next.SavedSession); !legacy.empty()) {
    next.TenantSessions[tenantSessionKey(next.TenantSlug)] = std::string(legacy);
  }
  if (next.TenantInitialized) {
    next.RecentTenants = prependRecentTenant(next.RecentTenants, next.TenantSlug);
  }
  next.SavedSession.clear();
  next.RememberLogin = hasTenantSessions(next.TenantSessions);

  const std::unique_lock lock(settingsMu);
  settings = std::move(next);
  return {};
}

Status appController::saveSettingsLocked() {
  if (settingsPath.empty()) {
    return fail(makeError("settings path is not set"));
  }
  auto encoded = encodeSettings(settings);
  if (!encoded) {
    return fail(wrap(encoded.error(), "could not encode desktop settings"));
  }
  if (auto written = writeFileAtomic(settingsPath, *encoded, 0600); !written) {
    return fail(wrapf(written.error(), "could not write {}", settingsPath));
  }
  return {};
}

bool appController::isTenantConfigured() const {
  const std::shared_lock lock(settingsMu);
  return settings.TenantInitialized;
}

std::string appController::currentTenantSlug() const {
  const std::shared_lock lock(settingsMu);
  return normalizeTenantSlugInput(settings.TenantSlug);
}

Result<std::string> appController::currentHostedDesktopAppURL() const {
  // The lock is released before the address is built: that reads the environment.
  return hostedDesktopAppURLForTenant(currentTenantSlug());
}

TenantSelection appController::updateTenantSelection(std::string_view raw) {
  std::string slug = normalizeTenantSlugInput(raw);

  const std::unique_lock lock(settingsMu);
  std::string previous = normalizeTenantSlugInput(settings.TenantSlug);
  const bool changed = slug != previous;
  settings.TenantInitialized = true;
  settings.TenantSlug = slug;
  settings.RecentTenants = prependRecentTenant(settings.RecentTenants, slug);
  settings.RememberLogin = hasTenantSessions(settings.TenantSessions);
  if (auto saved = saveSettingsLocked(); !saved) {
    // The choice stays in memory; the caller only learns that it was not written.
    return TenantSelection{std::move(previous), false, fail(saved.error())};
  }
  return TenantSelection{std::move(slug), changed, {}};
}

std::vector<std::string> appController::recentTenants() const {
  const std::shared_lock lock(settingsMu);
  return settings.RecentTenants;
}

Status appController::removeRecentTenant(std::string_view tenantSlug) {
  const std::unique_lock lock(settingsMu);
  settings.RecentTenants = removeRecentTenantEntry(settings.RecentTenants, tenantSlug);
  return saveSettingsLocked();
}

void appController::setSavedSession(std::string_view sessionID) {
  const std::unique_lock lock(settingsMu);
  const std::string_view value = trimSpace(sessionID);
  const std::string sessionKey = tenantSessionKey(settings.TenantSlug);
  if (!value.empty()) {
    settings.TenantSessions[sessionKey] = std::string(value);
  } else {
    settings.TenantSessions.erase(sessionKey);
  }
  settings.SavedSession.clear();
  settings.RememberLogin = hasTenantSessions(settings.TenantSessions);
  if (beforeSessionSaveForTests) {
    beforeSessionSaveForTests();
  }
  if (auto saved = saveSettingsLocked(); !saved) {
    logf("settings save failed: {}", saved.error());
  }
}

std::string appController::savedSession() const {
  const std::shared_lock lock(settingsMu);
  if (settings.TenantSessions.empty()) {
    return {};
  }
  const auto found = settings.TenantSessions.find(tenantSessionKey(settings.TenantSlug));
  return found == settings.TenantSessions.end() ? std::string() : std::string(trimSpace(found->second));
}

appSettings appController::settingsSnapshot() const {
  const std::shared_lock lock(settingsMu);
  return settings;
}

}  // namespace orvane
