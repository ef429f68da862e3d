// The port each community's own origin had, kept in a small file beside the settings file, so
// that a community keeps its origin (and with it the site data the window keeps for that
// origin) from one start to the next. One line per community: its session key, a space and the
// port. A file that is missing or cannot be read counts as empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

inline constexpr std::string_view kCommunityPortsFileName = "community.ports";

using CommunityPorts = std::map<std::string, std::uint16_t, std::less<>>;  // by session key

// The slug whose session key `key` is ("" for "__default__"), or nullopt when `key` is no
// community's session key under `baseDomain` (the controller's, settled at start).
std::optional<std::string> tenantSlugOfSessionKey(std::string_view key, std::string_view baseDomain);

// The ports the file holds; lines that do not read as a session key and a port are skipped.
CommunityPorts readCommunityPorts(const std::string& path, std::string_view baseDomain);
CommunityPorts decodeCommunityPorts(std::string_view text, std::string_view baseDomain);
std::string encodeCommunityPorts(const CommunityPorts& ports);

// Replaces the file in one step (mode 0600). Blocking: never on a proxy I/O thread.
Status writeCommunityPorts(const std::string& path, const CommunityPorts& ports);

}  // namespace orvane
