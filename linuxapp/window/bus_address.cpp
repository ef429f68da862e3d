/*
 * Cuts a D-Bus address down to its socket's directory through views, copying only the result.
 */
#include "window/bus_address.h"

namespace orvane {

std::string busSocketDirectory(std::string_view address) {
  if (!address.starts_with("unix:")) {
    return {};
  }
  const auto key = address.find("path=");
  if (key == std::string_view::npos) {
    return {};
  }
  std::string_view path = address.substr(key + 5);
  path = path.substr(0, path.find(','));
  // Without this, "/run/bus/" would give "/run/bus" instead of "/run".
  while (path.size() > 1 && path.ends_with('/')) {
    path.remove_suffix(1);
  }
  if (path.empty() || path == "/") {
    return {};
  }
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  // For "/bus" the slash is at 0, so the cut alone would leave "".
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

}  // namespace orvane
