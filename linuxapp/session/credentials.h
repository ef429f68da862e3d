// The member's sign-in credentials, per community: kept in the desktop's secret service
// through the secret-tool program when it is installed, otherwise in a file beside the
// settings file, sealed with AES-256-GCM under a key derived from this machine and account.
// The password and the file key are never logged, shown or stored in the clear. Nothing here
// logs; every operation blocks (child processes, file writes).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "community/controller.h"
#include "core/error.h"
#include "core/program.h"
#include "session/credential_record.h"

namespace orvane {

inline constexpr std::string_view kSecretToolProgram = "secret-tool";
// The secret service attribute that marks this app's entries.
inline constexpr std::string_view kSecretServiceName = "OrvaneCommunityDesktop";
inline constexpr std::string_view kCredentialPathUnavailableError = "desktop credential path is not available";

// The current community's stored credentials; an empty record means nothing is stored. A
// failing secret service falls through to the file silently.
Result<storedLoginCredentials> loadStoredLoginCredentials(const appController& controller);

// Stores the credentials for the current community (an empty identifier or password clears
// them instead). Blocking: runs a child process and writes files.
Status saveStoredLoginCredentials(const appController& controller, std::string_view identifier,
                                  std::string_view password);

// Removes the current community's credentials from the secret service and the file.
Status clearStoredLoginCredentials(const appController& controller);
// The same for the community whose credential key is `tenantKey`, whichever is current now.
Status clearStoredLoginCredentialsFor(const appController& controller, std::string_view tenantKey);

// The key the credentials are stored under: the community's session key.
std::string credentialTenantKey(const appController& controller);

// "credentials.<key>.bin" in the settings file's directory; empty when there is no such
// directory.
std::string credentialFallbackPath(const appController& controller);

// The secret service, through the program at `secretToolPath`; a run longer than `timeout` is
// killed and fails.
Result<storedLoginCredentials> loadCredentialsFromSecretTool(const appController& controller,
                                                             const std::string& secretToolPath,
                                                             std::chrono::milliseconds timeout = kProgramTimeout);
Status saveCredentialsToSecretTool(const appController& controller, const std::string& secretToolPath,
                                   const storedLoginCredentials& credentials,
                                   std::chrono::milliseconds timeout = kProgramTimeout);
Status clearCredentialsFromSecretTool(const appController& controller, const std::string& secretToolPath,
                                      std::chrono::milliseconds timeout = kProgramTimeout);

// The sealed file. A missing file (or no fallback path) loads as an empty record and removes
// without error.
Result<storedLoginCredentials> loadStoredLoginCredentialsFallback(const appController& controller);
Status saveStoredLoginCredentialsFallback(const appController& controller, const storedLoginCredentials& credentials);
Status removeFallbackCredentialFile(const appController& controller);

}  // namespace orvane
