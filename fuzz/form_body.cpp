// Posted form bodies and queries: reading never fails loudly, keeps what it can, and what it
// reads survives a write and a second read unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  orvane::net::FormValues partial;
  const auto status = orvane::net::appendFormFields(text, partial);
  const auto parsed = orvane::net::parseForm(text);
  if (parsed.has_value() != status.has_value()) {
    std::abort();
  }
  if (parsed && parsed->fields != partial.fields) {
    std::abort();
  }

  // Whatever was read (even from a partly bad form) is written and read back the same,
  // in name order.
  auto sorted = partial.fields;
  std::ranges::stable_sort(sorted, {}, &std::pair<std::string, std::string>::first);
  const auto again = orvane::net::parseForm(orvane::net::encodeForm(partial));
  if (!again || again->fields != sorted) {
    std::abort();
  }

  const auto back = orvane::net::unescapeFormComponent(orvane::net::escapeFormComponent(text));
  if (!back || *back != text) {
    std::abort();
  }
  return 0;
}
