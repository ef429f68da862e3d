/*
 * Keeps one login record per community, either in the secret service through an external program
 * or in an encrypted file beside the settings file. Loading tries the program first and falls back
 * to the file; saving writes the file only when the program is unavailable or fails. Clearing goes
 * through both places. The tenant key ties it together: it is the lookup attribute, part of the
 * file name and the additional data of the seal. Buffers holding keys or encoded records are wiped
 * after use.
 */
#include "session/credentials.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "community/names.h"
#include "core/file.h"
#include "core/paths.h"
#include "core/text.h"
#include "session/credential_crypto.h"

namespace orvane {

namespace {

// Overwrites a buffer that held a key or a password before it is freed.
void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

// The operations below read the community once, so that a switch in the middle of one cannot
// file a record under one community and seal or label it for another.
std::string fallbackPathFor(const appController& controller, std::string_view tenantKey) {
  // An empty result means that there is no place for the file. Loading and removing treat that as
  // nothing stored, while saving reports an error.
  std::string settingsPath(trimSpace(controller.settingsFilePath()));
  if (settingsPath.empty()) {
    auto resolved = resolveSettingsPath();
    if (!resolved) {
      return {};
    }
    settingsPath = std::move(*resolved);
  }
  const std::string dir = parentDir(settingsPath);
  if (trimSpace(dir).empty()) {
    return {};
  }
  return joinPath({dir, fmt::format("credentials.{}.bin", tenantKey)});
}

// The command comes first and the attribute pairs after it. Store, lookup and clear must all pass
// the same pairs, or an entry saved by one would not be found by the others.
std::array<std::string, 5> secretAttributes(std::string_view command, const std::string& tenantKey) {
  return {std::string(command), "service", std::string(kSecretServiceName), "tenant", tenantKey};
}

// Each refusal of a secret-tool is logged once per run: loads and saves look it up each time.
void logOnce(const appController& controller, const std::string& line) {
  static std::mutex mu;
  static std::string lastLogged;
  // Held across both the comparison and the logging, so that two threads with the same refusal do
  // not both write it.
  const std::lock_guard lock(mu);
  if (line != lastLogged) {
    controller.logf("{}", line);
    lastLogged = line;
  }
}

// A file that is already gone, or has no path, counts as removed, so clearing twice succeeds.
Status removeFallbackFile(const appController& controller, std::string_view tenantKey) {
  const std::string path = fallbackPathFor(controller, tenantKey);
  if (path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT) {
    return {};
  }
  return fail(wrapf(systemError(errno), "could not remove {}", path));
}

Status clearSecretToolEntry(const std::string& secretToolPath, const std::string& tenantKey,
                            std::chrono::milliseconds timeout) {
  const auto args = secretAttributes("clear", tenantKey);
  if (auto cleared = runProgram(secretToolPath, args, {}, timeout, kMaxSecretToolOutputBytes); !cleared) {
    return fail(cleared.error());
  }
  return {};
}

}  // namespace

// Derived from the current community at the time of the call, so an operation that needs the key
// more than once should keep the first result.
std::string credentialTenantKey(const appController& controller) {
  return tenantSessionKey(controller.currentTenantSlug(), controller.baseDomain);
}

std::string credentialFallbackPath(const appController& controller) {
  return fallbackPathFor(controller, credentialTenantKey(controller));
}

// An empty result sends callers to the encrypted file. It covers both a program that is not
// installed and one that is refused, and only the refusal is logged.
std::string trustedSecretTool(const appController& controller) {
  std::string tool = lookPath(kSecretToolProgram);
  if (tool.empty()) {
    return {};
  }
  const std::string reason = untrustedProgramReason(tool, ::geteuid());
  if (reason.empty()) {
    return tool;
  }
  logOnce(controller, fmt::format("desktop credential store does not use {}: {}; the encrypted file is used instead",
                                  tool, reason));
  return {};
}

// The program's answer is used if at least one field is filled. An empty record or a failed lookup
// leads on to the file, which may hold credentials saved while the program was unavailable.
Result<storedLoginCredentials> loadStoredLoginCredentials(const appController& controller) {
  if (const std::string tool = trustedSecretTool(controller); !tool.empty()) {
    auto stored = loadCredentialsFromSecretTool(controller, tool);
    if (stored && (!stored->Identifier.empty() || !stored->Password.empty())) {
      return stored;
    }
    // Of the failed lookups only this kind is logged; the others pass to the file silently.
    if (!stored && stored.error().is(std::errc::file_too_large)) {
      controller.logf("desktop credential lookup failed: {}; the encrypted file is used instead", stored.error());
    }
  }
  return loadStoredLoginCredentialsFallback(controller);
}

Status saveStoredLoginCredentials(const appController& controller, std::string_view identifier,
                                  std::string_view password) {
  storedLoginCredentials credentials{std::string(trimSpace(identifier)), std::string(password)};
  // An identifier of spaces alone is empty after trimming and so clears the stored record. The
  // password is not trimmed, so one made of spaces is still saved.
  if (credentials.Identifier.empty() || credentials.Password.empty()) {
    return clearStoredLoginCredentials(controller);
  }
  Status status;
  // The file branch below is taken both when there is no usable program and when storing through
  // it fails, so a failure here does not by itself reach the caller.
  if (const std::string tool = trustedSecretTool(controller);
      !tool.empty() && saveCredentialsToSecretTool(controller, tool, credentials)) {
    // The secret service holds them now; an older file would only be a stale copy.
    (void)removeFallbackCredentialFile(controller);
  } else {
    status = saveStoredLoginCredentialsFallback(controller, credentials);
  }
  wipe(credentials.Password);
  return status;
}

// Reads the community now; to clear one that may no longer be current, pass its key to the
// function below.
Status clearStoredLoginCredentials(const appController& controller) {
  return clearStoredLoginCredentialsFor(controller, credentialTenantKey(controller));
}

Status clearStoredLoginCredentialsFor(const appController& controller, std::string_view tenantKey) {
  Status cleared;
  if (const std::string tool = trustedSecretTool(controller); !tool.empty()) {
    cleared = clearSecretToolEntry(tool, std::string(tenantKey), kProgramTimeout);
  }
  // The file is removed even if clearing the secret service failed. When both fail, the secret
  // service's error is the one returned.
  const Status removed = removeFallbackFile(controller, tenantKey);
  return cleared ? removed : cleared;
}

Result<storedLoginCredentials> loadCredentialsFromSecretTool(const appController& controller,
                                                             const std::string& secretToolPath,
                                                             std::chrono::milliseconds timeout) {
  const auto args = secretAttributes("lookup", credentialTenantKey(controller));
  auto output = runProgram(secretToolPath, args, {}, timeout, kMaxSecretToolOutputBytes);
  if (!output) {
    return fail(output.error());
  }
  // The decoded record holds its own strings, so the raw output can be wiped whether or not
  // decoding succeeded.
  auto decoded = decodeStoredLoginCredentials(*output);
  wipe(*output);
  return decoded;
}

Status saveCredentialsToSecretTool(const appController& controller, const std::string& secretToolPath,
                                   const storedLoginCredentials& credentials, std::chrono::milliseconds timeout) {
  // The slug is read once and used for both label and attributes, so a switch of community in
  // between cannot label one community's entry with another's name.
  const std::string slug = controller.currentTenantSlug();
  const std::string label =
      fmt::format("Orvane Community {} login", communityDisplayLabel(slug, controller.baseDomain));
  const auto attributes = secretAttributes("store", tenantSessionKey(slug, controller.baseDomain));
  // The label option has to stand between the command and the attribute pairs, giving: store
  // --label LABEL service NAME tenant KEY.
  const std::array<std::string, 7> args = {attributes[0], "--label",     label,        attributes[1],
                                           attributes[2], attributes[3], attributes[4]};
  // The password travels on standard input only: arguments are visible to every local user.
  std::string secret = encodeStoredLoginCredentials(credentials);
  // What it prints is not used, but a flood of it must not grow the app either.
  auto stored = runProgram(secretToolPath, args, secret, timeout, kMaxSecretToolOutputBytes);
  // Wiped before the result is checked, so the failure path does not leave the encoded password
  // behind.
  wipe(secret);
  if (!stored) {
    return fail(stored.error());
  }
  return {};
}

Status clearCredentialsFromSecretTool(const appController& controller, const std::string& secretToolPath,
                                      std::chrono::milliseconds timeout) {
  return clearSecretToolEntry(secretToolPath, credentialTenantKey(controller), timeout);
}

// No path and no file both give an empty record without an error, which callers can tell apart
// from a file that exists but cannot be read or opened.
Result<storedLoginCredentials> loadStoredLoginCredentialsFallback(const appController& controller) {
  const std::string tenantKey = credentialTenantKey(controller);
  const std::string path = fallbackPathFor(controller, tenantKey);
  if (path.empty()) {
    return storedLoginCredentials{};
  }
  // Not through a link, nor from a named pipe, nor more than a record could take.
  auto sealed = readOwnedFile(path, kMaxCredentialFileBytes);
  if (!sealed) {
    if (sealed.error().is(std::errc::no_such_file_or_directory)) {
      return storedLoginCredentials{};
    }
    return fail(wrapf(sealed.error(), "could not read {}", path));
  }
  auto key = linuxFallbackCredentialKey();
  if (!key) {
    return fail(key.error());
  }
  // The tenant key must match the one used for sealing, so a file copied to another community's
  // name fails to open instead of supplying the wrong login.
  auto plain = decryptCredentialPayload(*key, *sealed, tenantKey);
  wipe(*key);
  if (!plain) {
    return fail(plain.error());
  }
  auto decoded = decodeStoredLoginCredentials(*plain);
  // Decoding has copied the fields out by now; the plaintext JSON still contains the password.
  wipe(*plain);
  return decoded;
}

// The record is encoded and sealed in memory before the file is touched, so a failure to derive
// the key or to seal leaves an existing file as it was.
Status saveStoredLoginCredentialsFallback(const appController& controller, const storedLoginCredentials& credentials) {
  const std::string tenantKey = credentialTenantKey(controller);
  const std::string path = fallbackPathFor(controller, tenantKey);
  if (path.empty()) {
    return fail(makeError(std::string(kCredentialPathUnavailableError)));
  }
  auto key = linuxFallbackCredentialKey();
  if (!key) {
    return fail(key.error());
  }
  std::string plain = encodeStoredLoginCredentials(credentials);
  auto sealed = encryptCredentialPayload(*key, plain, tenantKey);
  // Neither the key nor the plaintext is needed after sealing, and wiping them here covers the
  // error return as well.
  wipe(*key);
  wipe(plain);
  if (!sealed) {
    return fail(sealed.error());
  }
  // 0600 whatever stood there: every input of the file's key is readable by other accounts, so
  // the mode is what keeps the password the member's.
  if (auto written = replaceOwnedFile(path, *sealed, 0600, ReplacedMode::always); !written) {
    return fail(wrapf(written.error(), "could not write {}", path));
  }
  return {};
}

// Leaves the secret service alone: saving calls this right after the program has stored the
// record, when a full clear would delete the new entry too.
Status removeFallbackCredentialFile(const appController& controller) {
  return removeFallbackFile(controller, credentialTenantKey(controller));
}

}  // namespace orvane
