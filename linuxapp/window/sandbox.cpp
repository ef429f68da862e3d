// The web engine's own sandbox: every web process runs inside bubblewrap, with the system's
// files read-only and none of the member's files but the download directory.
#include <cstdlib>

#include "window/bus_address.h"
#include "window/desktop_parts.h"

namespace orvane {

void enableWebSandbox(WebKitWebContext* context, const std::string& downloadDir) {
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The engine mounts it only when it exists by the time the first web process starts.
  if (!downloadDir.empty() && g_path_is_absolute(downloadDir.c_str()) &&
      g_file_test(downloadDir.c_str(), G_FILE_TEST_IS_DIR)) {
    webkit_web_context_add_path_to_sandbox(context, downloadDir.c_str(), FALSE);
  }
}

std::vector<std::string> dropUnreachableBusAddresses() {
  std::vector<std::string> dropped;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"}) {
    const char* address = std::getenv(name);
    if (address == nullptr) {
      continue;
    }
    const std::string dir = busSocketDirectory(address);
    if (!dir.empty() && !g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) {
      dropped.push_back(std::string("ignored ") + name + ": the directory of its socket does not exist (" + dir + ")");
      unsetenv(name);
    }
  }
  return dropped;
}

}  // namespace orvane
