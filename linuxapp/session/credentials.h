// The member's sign-in credentials, per community: kept in the desktop's secret service
// through the secret-tool program when it is installed, otherwise in a file beside the
// settings file, sealed with AES-256-GCM under a key derived from this machine and account.
// The password and the file key are never logged, shown or stored in the clear.
#pragma once

#include <string>
#include <string_view>

#include "community/controller.h"
#include "core/error.h"

namespace orvane {

struct storedLoginCredentials {
  std::string Identifier;  // trimmed
  std::string Password;    // exactly as typed
};

// The current community's stored credentials; an empty record means nothing is stored. A
// failing secret service falls through to the file silently.
Result<storedLoginCredentials> loadStoredLoginCredentials(const appController& controller);

// Stores the credentials for the current community (an empty identifier or password clears
// them instead). Blocking: runs a child process and writes files.
Status saveStoredLoginCredentials(const appController& controller, std::string_view identifier,
                                  std::string_view password);

// Removes the current community's credentials from the secret service and the file.
Status clearStoredLoginCredentials(const appController& controller);

// The key the credentials are stored under: the community's session key.
std::string credentialTenantKey(const appController& controller);

}  // namespace orvane
