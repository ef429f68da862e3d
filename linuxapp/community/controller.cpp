/*
 * Keeps the settings record in memory and mirrors it to a file. loadSettings comes first: it
 * resolves the path, without which writeSettings refuses to write, and brings older files to the
 * present form in memory only. A change edits the record and takes a numbered encoding under
 * settingsMu, drops that lock, then hands the encoding to writeSettings, which decides by number
 * and content whether the disk is touched. Readers of the record take settingsMu shared and hand
 * out copies.
 */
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

  // Not through a link, nor from a named pipe or anything else in its place: such a file
  // cannot be read, and the first save replaces it.
  auto content = readOwnedFile(settingsPath, kMaxSettingsFileBytes);
  if (!content) {
    // A missing file is a normal first start: the record is reset and the load succeeds. Other
    // read errors leave the record untouched, and the path stays set, so later saves still work.
    if (content.error().is(std::errc::no_such_file_or_directory)) {
      const std::unique_lock lock(settingsMu);
      settings = appSettings{};
      return {};
    }
    return fail(wrapf(content.error(), "could not read {}", settingsPath));
  }

  {
    // Keeps the raw bytes, before decoding can fail, so that a session save compares itself with
    // what is really on disk.
    const std::lock_guard lock(fileMu);
    writtenBytes = *content;
  }
  auto decoded = decodeSettings(*content);
  if (!decoded) {
    return fail(wrapf(decoded.error(), "could not parse {}", settingsPath));
  }
  appSettings next = std::move(*decoded);

  // A file written before communities existed: its community counts as chosen.
  if (!trimSpace(*content).empty() && !next.TenantInitialized) {
    next.TenantInitialized = true;
    next.TenantSlug = normalizeTenantSlugInput(next.TenantSlug, baseDomain);
  }
  next.TenantSlug = normalizeTenantSlugInput(next.TenantSlug, baseDomain);
  next.TenantSessions = normalizeTenantSessions(next.TenantSessions, baseDomain);
  next.RecentTenants = normalizeRecentTenants(next.RecentTenants, baseDomain);
  // The single session of old files belongs to the community they had chosen.
  if (const std::string_view legacy = trimSpace(next.SavedSession); !legacy.empty()) {
    // The old session replaces an entry already stored under the same key. SavedSession is cleared
    // below, so once the record is saved this step does not repeat.
    next.TenantSessions[tenantSessionKey(next.TenantSlug, baseDomain)] = std::string(legacy);
  }
  if (next.TenantInitialized) {
    next.RecentTenants = prependRecentTenant(next.RecentTenants, next.TenantSlug, baseDomain);
  }
  next.SavedSession.clear();
  next.RememberLogin = hasTenantSessions(next.TenantSessions);

  // The new record is built without the lock, which is held only to swap it in.
  const std::unique_lock lock(settingsMu);
  settings = std::move(next);
  return {};
}

// The encoding and its number must come from the same write hold as the change; otherwise a higher
// number could carry an older state. Numbers start at 1, above the initial writtenGeneration of 0,
// so the first save is not taken for an old one.
appController::PendingSave appController::encodeSettingsLocked() {
  return PendingSave{encodeSettings(settings), ++generation};
}

Status appController::writeSettings(PendingSave save) {
  if (settingsPath.empty()) {
    return fail(makeError("settings path is not set"));
  }
  if (standIn) {
    return fail(makeError("a community's stand-in does not write the settings"));
  }
  if (!save.encoded) {
    return fail(wrap(save.encoded.error(), "could not encode desktop settings"));
  }
  const std::lock_guard lock(fileMu);
  // If saves 4 and 5 are encoded and 5 gets fileMu first, 4 finds 4 <= 5 and returns the outcome
  // of 5.
  if (save.generation <= writtenGeneration) {
    return writtenStatus;  // a later change, which includes this one, was written
  }
  // Set before the write is tried, so even a failed write keeps older encodings from reaching the
  // file afterwards.
  writtenGeneration = save.generation;
  // Matching bytes are skipped only while the last write succeeded; after a failure the next
  // session save tries the disk again.
  if (save.sessionSave && writtenStatus && *save.encoded == writtenBytes) {
    return writtenStatus;
  }
  if (save.sessionSave && beforeSessionSaveForTests) {
    beforeSessionSaveForTests();
  }
  if (!save.sessionSave && beforeSettingsSaveForTests) {
    beforeSettingsSaveForTests();
  }
  if (auto written = writeFileAtomic(settingsPath, *save.encoded, 0600); !written) {
    writtenStatus = fail(wrapf(written.error(), "could not write {}", settingsPath));
  } else {
    // Updated only on success: after a failed write it still describes the last known content.
    writtenBytes = std::move(*save.encoded);
    writtenStatus = {};
  }
  return writtenStatus;
}

bool appController::isTenantConfigured() const {
  const std::shared_lock lock(settingsMu);
  return settings.TenantInitialized;
}

std::string appController::currentTenantSlug() const {
  const std::shared_lock lock(settingsMu);
  // Speed: no community (developer mode) needs no normalising (-70 instructions per small answer).
  return settings.TenantSlug.empty() ? std::string() : normalizeTenantSlugInput(settings.TenantSlug, baseDomain);
}

Result<std::string> appController::currentHostedDesktopAppURL() const {
  // The lock is released before the address is built: that reads the public base address.
  HostedSiteBase site = hostedSiteBaseFromEnvironment();
  site.baseDomain = baseDomain;
  return hostedDesktopAppURLForTenant(currentTenantSlug(), site);
}

TenantSelection appController::updateTenantSelection(std::string_view raw) {
  std::string slug = normalizeTenantSlugInput(raw, baseDomain);

  std::unique_lock lock(settingsMu);
  // Normalised like the new slug, so that two spellings of one community do not count as a change.
  std::string previous = normalizeTenantSlugInput(settings.TenantSlug, baseDomain);
  const bool changed = slug != previous;
  settings.TenantInitialized = true;
  settings.TenantSlug = slug;
  settings.RecentTenants = prependRecentTenant(settings.RecentTenants, slug, baseDomain);
  settings.RememberLogin = hasTenantSessions(settings.TenantSessions);
  PendingSave save = encodeSettingsLocked();
  lock.unlock();
  if (auto saved = writeSettings(std::move(save)); !saved) {
    // The choice stays in memory; the caller only learns that it was not written.
    return TenantSelection{std::move(previous), false, fail(saved.error())};
  }
  return TenantSelection{std::move(slug), changed, {}};
}

std::vector<std::string> appController::recentTenants() const {
  const std::shared_lock lock(settingsMu);
  return settings.RecentTenants;
}

// Forgets only the list entry: the community's session and the current choice stay. If it is the
// chosen community, the next loadSettings puts it back at the front.
Status appController::removeRecentTenant(std::string_view tenantSlug) {
  std::unique_lock lock(settingsMu);
  settings.RecentTenants = removeRecentTenantEntry(settings.RecentTenants, tenantSlug, baseDomain);
  PendingSave save = encodeSettingsLocked();
  lock.unlock();
  return writeSettings(std::move(save));
}

void appController::setSavedSession(std::string_view sessionID) { saveSession(std::nullopt, sessionID); }

void appController::setSavedSessionFor(std::string_view tenantSlug, std::string_view sessionID) {
  // An empty slug arrives as an empty string, not as nullopt, so it is not mistaken for "the
  // current community".
  saveSession(normalizeTenantSlugInput(tenantSlug, baseDomain), sessionID);
}

void appController::saveSession(const std::optional<std::string>& tenantSlug, std::string_view sessionID) {
  std::unique_lock lock(settingsMu);
  const std::string_view value = trimSpace(sessionID);
  // The current community is read under the same hold that stores the session, so a switch on
  // another thread cannot fall between the two.
  const std::string sessionKey = tenantSessionKey(tenantSlug ? *tenantSlug : settings.TenantSlug, baseDomain);
  if (!value.empty()) {
    settings.TenantSessions[sessionKey] = std::string(value);
  } else {
    // A blank session id means signed out and removes the entry.
    settings.TenantSessions.erase(sessionKey);
  }
  settings.SavedSession.clear();
  settings.RememberLogin = hasTenantSessions(settings.TenantSessions);
  PendingSave save = encodeSettingsLocked();
  // Sites renew the cookie on many answers; an unchanged session costs no disk write.
  save.sessionSave = true;
  lock.unlock();
  if (auto saved = writeSettings(std::move(save)); !saved) {
    logf("settings save failed: {}", saved.error());
  }
}

std::string appController::savedSession() const {
  const std::shared_lock lock(settingsMu);
  // Copied while the lock is held, since the view points into the map.
  return std::string(savedSessionLocked(tenantSessionKey(settings.TenantSlug, baseDomain)));
}

std::string appController::savedSessionFor(std::string_view tenantSlug) const {
  std::string saved;
  appendSavedSessionFor(tenantSlug, saved);
  return saved;
}

bool appController::appendSavedSessionFor(std::string_view tenantSlug, std::string& out) const {
  // Speed: no community (developer mode) is the default key at once (-100 instructions per small answer).
  const std::string key =
      tenantSlug.empty() ? std::string(kDefaultTenantSessionKey) : tenantSessionKey(tenantSlug, baseDomain);
  const std::shared_lock lock(settingsMu);
  const std::string_view saved = savedSessionLocked(key);
  out += saved;
  return !saved.empty();
}

// The view stays valid only as long as the caller holds settingsMu; it is empty when nothing is
// stored under the key.
std::string_view appController::savedSessionLocked(const std::string& sessionKey) const {
  if (settings.TenantSessions.empty()) {
    return {};
  }
  // Speed: every session is stored trimmed (on loading and on saving), so none is trimmed when
  // read (-120 instructions per small answer).
  const auto found = settings.TenantSessions.find(sessionKey);
  return found == settings.TenantSessions.end() ? std::string_view() : std::string_view(found->second);
}

// No lock is needed to fill the new object, as no other thread can see it yet. It starts without
// sessions; one saved on it stays in its own memory, and the refused write is logged.
std::unique_ptr<appController> appController::standInFor(std::string_view tenantSlug) const {
  auto standIn = std::make_unique<appController>(repoRoot, logger, baseDomain, developerMode);
  standIn->standIn = true;
  standIn->settingsPath = settingsPath;
  standIn->settings.TenantInitialized = true;
  standIn->settings.TenantSlug = normalizeTenantSlugInput(tenantSlug, baseDomain);
  return standIn;
}

appSettings appController::settingsSnapshot() const {
  const std::shared_lock lock(settingsMu);
  return settings;
}

}  // namespace orvane
