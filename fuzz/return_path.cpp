// The return path after a save: whatever comes in, the window stays on the proxy and never
// lands on the selection page again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/selection_page.h"

namespace {

// What a browser reads: tabs and line breaks anywhere are dropped before the address is parsed.
std::string asBrowserReads(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

bool leavesTheProxy(std::string_view path) {
  const std::string seen = asBrowserReads(path);
  return seen.starts_with("//") || seen.starts_with("/\\");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string path = orvane::sanitizeLocalReturnPath(raw);
  if (!path.starts_with('/') || path.starts_with("//") || path.starts_with("/\\") ||
      path.starts_with(orvane::kLocalDesktopPath) || leavesTheProxy(path)) {
    std::abort();
  }

  const std::string location = orvane::localRedirectLocation(path);
  if (!location.starts_with('/') || leavesTheProxy(location)) {
    std::abort();
  }
  for (const char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {  // a header value of plain printable ASCII
      std::abort();
    }
  }
  return 0;
}
