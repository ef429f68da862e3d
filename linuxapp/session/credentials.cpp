#include "session/credentials.h"

#include "community/names.h"

// Placeholder until the store lands: nothing is stored, nothing is saved.
namespace orvane {

Result<storedLoginCredentials> loadStoredLoginCredentials(const appController& /*controller*/) {
  return storedLoginCredentials{};
}

Status saveStoredLoginCredentials(const appController& /*controller*/, std::string_view /*identifier*/,
                                  std::string_view /*password*/) {
  return fail(makeError("desktop credential store is not available"));
}

Status clearStoredLoginCredentials(const appController& /*controller*/) { return {}; }

std::string credentialTenantKey(const appController& controller) {
  return tenantSessionKey(controller.currentTenantSlug());
}

}  // namespace orvane
