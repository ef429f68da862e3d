// The stored credential record and its JSON form: what the secret service holds as the secret
// and what the credential file seals. Written compact, read leniently.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

struct storedLoginCredentials {
  std::string Identifier;  // trimmed
  std::string Password;    // exactly as typed

  bool operator==(const storedLoginCredentials&) const = default;
};

// {"identifier":...,"password":...} with no white space; '<', '>' and '&' (and the two line
// separators) are written as \u escapes, bytes that are not UTF-8 as U+FFFD.
std::string encodeStoredLoginCredentials(const storedLoginCredentials& credentials);

// The record in `payload`: blank (or null) content gives an empty record; keys are matched
// without regard to case, other keys are ignored, the last of repeated keys wins. The
// identifier is trimmed, the password kept as it is.
Result<storedLoginCredentials> decodeStoredLoginCredentials(std::string_view payload);

}  // namespace orvane
