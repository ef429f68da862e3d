// The redirect rewrite: whatever Location a site sends, the proxy never crashes, and what the
// window receives is the site's value left alone, no Location at all, or an address on the
// proxy itself.
#include <boost/url/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/rules.h"

namespace {

constexpr std::string_view kProxyHost = "127.0.0.1:43210";

void check(bool ok, const std::string& value, const std::string& result, int line) {
  if (!ok) {
    std::fprintf(stderr, "check at line %d failed: %s -> %s\n", line, value.c_str(), result.c_str());
    std::abort();
  }
}

}  // namespace

#define CHECK(condition) check((condition), value, result, __LINE__)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  // A header value never holds a line break or a NUL: the parser would have refused it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return 0;
  }
  orvane::http::response_header<> response;
  response.set(orvane::http::field::location, value);
  const std::string stored(response[orvane::http::field::location]);  // as the parser would hold it
  orvane::rewriteProxyRedirect(response, kProxyHost);
  const std::string result(response[orvane::http::field::location]);
  if (result == stored || result.empty()) {
    return 0;  // left alone, or dropped: a Location that would leave the proxy but cannot be read
  }
  auto rewritten = boost::urls::parse_uri(result);
  if (!rewritten || !rewritten->has_authority()) {
    // Relative or opaque: the site's own value, trimmed, and never a path a browser would read
    // as another host.
    CHECK(value.find(result) != std::string::npos);
    CHECK(!(result.size() >= 2 && (result[0] == '/' || result[0] == '\\') && (result[1] == '/' || result[1] == '\\')));
    return 0;
  }
  CHECK(rewritten->scheme() == "http");
  CHECK(rewritten->encoded_host() == "127.0.0.1" && rewritten->port() == "43210");
  return 0;
}
