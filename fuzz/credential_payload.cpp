// Whatever a credential file holds, opening it fails cleanly with one of the two file errors;
// the first input byte chooses the community whose file it is read as. A file this run sealed
// itself opens to exactly what was sealed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/credential_crypto.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

const std::string kKey(orvane::kCredentialKeySize, '\x42');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view community = "__default__";
  if (!input.empty() && (input.front() & 1) != 0) {
    community = "my-team";
  }
  const auto opened = orvane::decryptCredentialPayload(kKey, input, community);
  if (opened) {
    return 0;  // a file sealed under this key for this community (one seed is)
  }
  const std::string& message = opened.error().message;
  if (input.size() < orvane::kCredentialNonceSize) {
    check(message == orvane::kCredentialTruncatedError);
  } else {
    check(message == orvane::kCredentialAuthenticationError);
  }

  const auto sealed = orvane::encryptCredentialPayload(kKey, input, community);
  check(sealed.has_value() &&
        sealed->size() == orvane::kCredentialNonceSize + input.size() + orvane::kCredentialTagSize);
  const auto reopened = orvane::decryptCredentialPayload(kKey, *sealed, community);
  check(reopened.has_value() && *reopened == input);
  return 0;
}
