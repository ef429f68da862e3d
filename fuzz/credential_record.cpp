// Whatever the bytes (a secret service entry or a decrypted file), decoding the credential
// record fails cleanly or yields a record whose identifier is trimmed, and that record written
// out and read again is the same record.
#include "session/credential_record.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The encoder turns stray bytes into U+FFFD, so only valid UTF-8 reads back byte for byte.
bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (orvane::decodeUtf8(text, pos) == orvane::kReplacementChar &&
        text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto decoded = orvane::decodeStoredLoginCredentials(input);
  if (!decoded) {
    check(!decoded.error().message.empty());
    check(decoded.error().message.find("last read") == std::string::npos);  // it would quote the input
    return 0;
  }
  check(orvane::trimSpace(decoded->Identifier) == decoded->Identifier);
  const std::string encoded = orvane::encodeStoredLoginCredentials(*decoded);
  check(encoded.find_first_of("<>&") == std::string::npos);
  const auto reread = orvane::decodeStoredLoginCredentials(encoded);
  check(reread.has_value());
  if (isValidUtf8(decoded->Identifier) && isValidUtf8(decoded->Password)) {
    check(*reread == *decoded);
  }
  return 0;
}
