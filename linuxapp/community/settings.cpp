/*
 * Turns the settings record into JSON text and back, and brings its session map and recent list
 * into normal form. Decoding collects the top-level members through a parser callback, then hands
 * them in file order to readMember, which folds the name and picks the typed reader for the field;
 * the first failure ends it. Encoding writes the fields as they stand and leaves normalising to
 * the caller. The list and map functions pass names through the same slug rules, so differently
 * typed forms of one community meet as one entry.
 */
#include "community/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "community/names.h"
#include "core/json_text.h"
#include "core/text.h"

namespace orvane {

namespace {

using nlohmann::json;

constexpr std::string_view kRememberLoginKey = "remember_login";
constexpr std::string_view kSavedSessionKey = "saved_session";
constexpr std::string_view kTenantInitializedKey = "tenant_initialized";
constexpr std::string_view kTenantSlugKey = "tenant_slug";
constexpr std::string_view kTenantSessionsKey = "tenant_sessions";
constexpr std::string_view kRecentTenantsKey = "recent_tenants";

// ---- decoding ----

std::string typeMismatch(std::string_view key, const json& value, std::string_view want) {
  // The message names the value's type and leaves the value out, since it may be a session cookie.
  return fmt::format("field {} holds a {} value, not a {}", quote(key), value.type_name(), want);
}

Status readBool(std::string_view key, const json& value, bool& field) {
  if (value.is_null()) {
    // Null sets the default instead of being skipped, so a null after an earlier occurrence of the
    // same field undoes it.
    field = false;
  } else if (value.is_boolean()) {
    field = value.get<bool>();
  } else {
    return fail(makeError(typeMismatch(key, value, "boolean")));
  }
  return {};
}

Status readString(std::string_view key, const json& value, std::string& field) {
  if (value.is_null()) {
    field.clear();
  } else if (value.is_string()) {
    field = value.get<std::string>();
  } else {
    return fail(makeError(typeMismatch(key, value, "string")));
  }
  return {};
}

Status readStringMap(std::string_view key, const json& value, std::map<std::string, std::string>& field) {
  // Cleared first, so a repeated field replaces the earlier map and is not merged with it. A
  // failure part way leaves the map half filled; decodeSettings then drops the whole record.
  field.clear();
  if (value.is_null()) {
    return {};
  }
  if (!value.is_object()) {
    return fail(makeError(typeMismatch(key, value, "object")));
  }
  for (const auto& [name, item] : value.items()) {
    std::string text;
    // Tested before readString, whose message would blame the field itself, although the field is
    // a proper object and one of its entries is wrong.
    if (!item.is_null() && !item.is_string()) {
      // The entry's key is the file's own text and stays out of the message.
      return fail(errorf("an entry of field {} holds a {} value, not a string", quote(key), item.type_name()));
    }
    if (auto read = readString(key, item, text); !read) {
      return read;
    }
    field[name] = std::move(text);
  }
  return {};
}

Status readStringList(std::string_view key, const json& value, std::vector<std::string>& field) {
  field.clear();
  if (value.is_null()) {
    return {};
  }
  if (!value.is_array()) {
    return fail(makeError(typeMismatch(key, value, "array")));
  }
  for (const json& item : value) {
    std::string text;
    // A null entry becomes an empty string, which as a slug stands for the main community.
    if (auto read = readString(key, item, text); !read) {
      return read;
    }
    field.push_back(std::move(text));
  }
  return {};
}

Status readMember(const std::string& name, const json& value, appSettings& out) {
  // Matching uses the folded name, while the readers get the name as written, so that an error
  // quotes what the file really says.
  const std::string key = foldFieldName(name);
  if (key == kRememberLoginKey) {
    return readBool(name, value, out.RememberLogin);
  }
  if (key == kSavedSessionKey) {
    return readString(name, value, out.SavedSession);
  }
  if (key == kTenantInitializedKey) {
    return readBool(name, value, out.TenantInitialized);
  }
  if (key == kTenantSlugKey) {
    return readString(name, value, out.TenantSlug);
  }
  if (key == kTenantSessionsKey) {
    return readStringMap(name, value, out.TenantSessions);
  }
  if (key == kRecentTenantsKey) {
    return readStringList(name, value, out.RecentTenants);
  }
  // Success, so a file with unknown fields still loads; encodeSettings has no place for them, so
  // they do not survive being written back.
  return {};  // not ours: ignored
}

}  // namespace

// ---- records ----

std::map<std::string, std::string> normalizeTenantSessions(const std::map<std::string, std::string>& raw,
                                                           std::string_view baseDomain) {
  // When two keys come down to one session key, the later in byte order wins: "Acme" sorts before
  // "acme", so the value under "acme" stays. Blank values are skipped first and so cannot
  // overwrite a real session.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : raw) {
    const std::string_view trimmed = trimSpace(value);
    if (trimmed.empty()) {
      continue;
    }
    // "__default__" is already a session key and no slug can hold underscores; treated as typed
    // text, it could end up as another community's key.
    out[key == kDefaultTenantSessionKey ? key : tenantSessionKey(key, baseDomain)] = std::string(trimmed);
  }
  return out;
}

// Uses the same blank test as normalizeTenantSessions, so it is true exactly when that function
// would return a non-empty map.
bool hasTenantSessions(const std::map<std::string, std::string>& raw) {
  return std::any_of(raw.begin(), raw.end(), [](const auto& entry) { return !trimSpace(entry.second).empty(); });
}

std::vector<std::string> normalizeRecentTenants(const std::vector<std::string>& items, std::string_view baseDomain) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& item : items) {
    if (out.size() >= kMaxRecentTenants) {
      break;
    }
    std::string slug = normalizeTenantSlugInput(item, baseDomain);
    // Compared by session key, so the main community's empty slug counts as an entry like the
    // others. Repeats are skipped without using up a place: "acme", "ACME", "beta" gives "acme",
    // "beta".
    if (!seen.insert(tenantSessionKey(slug, baseDomain)).second) {
      continue;
    }
    out.push_back(std::move(slug));
  }
  return out;
}

std::vector<std::string> prependRecentTenant(const std::vector<std::string>& items, std::string_view tenantSlug,
                                             std::string_view baseDomain) {
  const std::string slug = normalizeTenantSlugInput(tenantSlug, baseDomain);
  // The chosen community goes in before the limit is tested, so a full list loses its oldest
  // entry: with twelve others stored, the new slug and the first eleven remain. One already listed
  // moves to the front instead.
  std::vector<std::string> next{slug};
  for (const std::string& item : items) {
    if (next.size() >= kMaxRecentTenants) {
      break;
    }
    std::string normalized = normalizeTenantSlugInput(item, baseDomain);
    if (normalized != slug) {
      next.push_back(std::move(normalized));
    }
  }
  return normalizeRecentTenants(next, baseDomain);
}

std::vector<std::string> removeRecentTenantEntry(const std::vector<std::string>& items, std::string_view tenantSlug,
                                                 std::string_view baseDomain) {
  // Both sides are normalised before comparing, so "ACME" removes a stored "acme", and an empty
  // slug removes the main community. A slug that is not listed leaves the others in place.
  const std::string slug = normalizeTenantSlugInput(tenantSlug, baseDomain);
  std::vector<std::string> kept;
  for (const std::string& item : items) {
    std::string normalized = normalizeTenantSlugInput(item, baseDomain);
    if (normalized != slug) {
      kept.push_back(std::move(normalized));
    }
  }
  return normalizeRecentTenants(kept, baseDomain);
}

// ---- the file format ----

Result<std::string> encodeSettings(const appSettings& settings) {
  try {
    // ordered_json keeps the members in the order they are set, which is the file's order.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    // Written even when false; the fields below are left out at their defaults, which
    // decodeSettings restores by starting from a fresh record.
    doc[std::string(kRememberLoginKey)] = settings.RememberLogin;
    if (!settings.SavedSession.empty()) {
      doc[std::string(kSavedSessionKey)] = settings.SavedSession;
    }
    if (settings.TenantInitialized) {
      doc[std::string(kTenantInitializedKey)] = true;
    }
    if (!settings.TenantSlug.empty()) {
      doc[std::string(kTenantSlugKey)] = settings.TenantSlug;
    }
    if (!settings.TenantSessions.empty()) {
      // The reference points into doc, whose ordered members live in a vector: adding another
      // member to doc could invalidate it, so the sessions are filled in before that.
      auto& sessions = doc[std::string(kTenantSessionsKey)] = nlohmann::ordered_json::object();
      for (const auto& [key, value] : settings.TenantSessions) {  // std::map: ascending byte order
        sessions[key] = value;
      }
    }
    if (!settings.RecentTenants.empty()) {
      doc[std::string(kRecentTenantsKey)] = settings.RecentTenants;
    }
    // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw and no
    // settings could be encoded.
    return escapeJsonForPaste(doc.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return fail(makeError(e.what()));
  }
}

Result<appSettings> decodeSettings(std::string_view content) {
  appSettings out;
  if (trimSpace(content).empty()) {
    return out;
  }
  // The top-level members in the file's order, each occurrence of a repeated key included, so
  // that the last one wins whatever its letter case (as in the credential record).
  std::vector<std::pair<std::string, json>> members;
  std::string memberKey;
  const json::parser_callback_t collect = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 is where the members of the top-level object are reported. Deeper values return
    // true, so they stay inside the map or list that holds them until its own end event arrives
    // here.
    if (depth != 1) {
      return true;
    }
    switch (event) {
      case json::parse_event_t::key:
        memberKey = parsed.get<std::string>();
        return true;
      case json::parse_event_t::value:
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        members.emplace_back(memberKey, std::move(parsed));
        return false;  // kept in `members` only
      default:
        return true;
    }
  };
  json doc;
  try {
    // The parser rejects invalid UTF-8, so it is replaced first; one bad byte in a string then
    // does not cost the whole file.
    doc = json::parse(replaceInvalidUtf8(content), collect);
  } catch (const json::exception& e) {
    // The library's text quotes the input, which may be a session: only where and what.
    return fail(makeError(jsonErrorText(e.what())));
  } catch (const std::exception& e) {
    return fail(makeError(e.what()));
  }
  if (doc.is_null()) {
    return out;
  }
  // The members were taken out during parsing, so doc serves here just to tell the top-level kind.
  // Elements of a top-level array also land in `members`, under an empty name, and this test stops
  // them.
  if (!doc.is_object()) {
    return fail(errorf("settings must be a JSON object, not a {} value", doc.type_name()));
  }
  // With "tenant_slug": "a" followed by "Tenant_Slug": "b", both are read in turn and "b" remains;
  // a json object would sort the capital first and leave "a".
  for (const auto& [name, value] : members) {
    if (auto read = readMember(name, value, out); !read) {
      return fail(read.error());
    }
  }
  return out;
}

}  // namespace orvane
