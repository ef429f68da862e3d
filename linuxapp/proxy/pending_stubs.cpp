// PENDING STAND-IN, to be removed when the upstream module lands: developer mode, which the
// proxy reads for every request. It exists only so that the proxy builds and its tests run
// before that branch merges.
#include <cstdlib>

#include "core/text.h"
#include "upstream/upstream.h"

namespace orvane {

bool shouldUseLocalDesktopServer() {
  const char* value = std::getenv("QUORLEN_DESKTOP_LOCAL_SERVER");
  const std::string mode = asciiLower(trimSpace(value != nullptr ? value : ""));
  return mode == "1" || mode == "true" || mode == "yes" || mode == "on" || mode == "local";
}

}  // namespace orvane
