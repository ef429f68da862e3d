// The redirect rewrite: whatever Location a site sends, the proxy never crashes, and what the
// window receives is either the site's value left alone or an address on the proxy itself
// with the site's path, query and fragment.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "core/text.h"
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
  if (result == stored) {
    return 0;
  }
  const std::string trimmed(orvane::trimSpace(value));
  auto original = orvane::parseLenientURL(trimmed);
  CHECK(original.has_value() && original->has_scheme());
  if (!original->has_authority()) {
    CHECK(result == trimmed);  // opaque: written back as it was, trimmed
    return 0;
  }
  auto rewritten = boost::urls::parse_uri(result);
  CHECK(rewritten.has_value());
  CHECK(rewritten->scheme() == "http");
  CHECK(rewritten->encoded_host() == "127.0.0.1" && rewritten->port() == "43210");
  CHECK(rewritten->encoded_path() == original->encoded_path());
  CHECK(rewritten->has_query() == original->has_query() && rewritten->encoded_query() == original->encoded_query());
  CHECK(rewritten->has_fragment() == original->has_fragment() &&
        rewritten->encoded_fragment() == original->encoded_fragment());
  if (!original->has_userinfo()) {
    CHECK(result.starts_with("http://127.0.0.1:43210"));
  }
  return 0;
}
