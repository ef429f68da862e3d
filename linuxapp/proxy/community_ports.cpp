/*
 * Converts between the map of community ports and its text file, one "key port" line each. Reading
 * drops a bad line and keeps the rest, with tenantSlugOfSessionKey deciding which keys count;
 * writing does not check keys.
 */
#include "proxy/community_ports.h"

#include <charconv>

#include "community/names.h"
#include "core/file.h"
#include "core/text.h"

namespace orvane {

std::optional<std::string> tenantSlugOfSessionKey(std::string_view key, std::string_view baseDomain) {
  if (key == kDefaultTenantSessionKey) {
    return std::string();
  }
  // Only a key that normalizing leaves unchanged passes, so one community cannot appear under two
  // spellings.
  if (key.empty() || normalizeTenantSlugInput(key, baseDomain) != key) {
    return std::nullopt;
  }
  return std::string(key);
}

CommunityPorts decodeCommunityPorts(std::string_view text, std::string_view baseDomain) {
  CommunityPorts ports;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trimSpace(text.substr(0, end));
    // A last line without a newline is still read, and then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line.substr(0, space);
    const std::string_view number = trimSpace(line.substr(space + 1));
    unsigned port = 0;
    const auto [rest, ec] = std::from_chars(number.data(), number.data() + number.size(), port);
    // The whole field must be a number: "8080x" is skipped, and so is 65536, which the cast below
    // would turn into 0.
    if (ec != std::errc() || rest != number.data() + number.size() || port == 0 || port > 65535 ||
        !tenantSlugOfSessionKey(key, baseDomain)) {
      continue;
    }
    // When a key appears twice, the later line wins.
    ports[std::string(key)] = static_cast<std::uint16_t>(port);
  }
  return ports;
}

CommunityPorts readCommunityPorts(const std::string& path, std::string_view baseDomain) {
  if (path.empty()) {
    return {};
  }
  auto text = readWholeFile(path);
  return text ? decodeCommunityPorts(*text, baseDomain) : CommunityPorts{};
}

std::string encodeCommunityPorts(const CommunityPorts& ports) {
  std::string text;
  for (const auto& [key, port] : ports) {
    text += key;
    text += ' ';
    text += std::to_string(port);
    text += '\n';
  }
  return text;
}

// The map replaces the whole file, so a community absent from `ports` loses its line.
Status writeCommunityPorts(const std::string& path, const CommunityPorts& ports) {
  if (auto written = writeFileAtomic(path, encodeCommunityPorts(ports), 0600); !written) {
    return fail(wrapf(written.error(), "could not write {}", path));
  }
  return {};
}

}  // namespace orvane
