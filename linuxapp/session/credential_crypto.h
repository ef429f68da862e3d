// The sealing of the credential file: AES-256-GCM through OpenSSL's EVP interface (a fresh
// 12-byte nonce, then the ciphertext, then the 16-byte tag), and the file key, derived from
// this machine's identifier and the user's configuration directory so that it never has to be
// stored. Bytes are carried in std::string.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvane {

inline constexpr std::size_t kCredentialNonceSize = 12;
inline constexpr std::size_t kCredentialTagSize = 16;
inline constexpr std::size_t kCredentialKeySize = 32;

inline constexpr std::string_view kCredentialTruncatedError = "desktop credential payload is truncated";
inline constexpr std::string_view kCredentialAuthenticationError = "cipher: message authentication failed";
inline constexpr std::string_view kMachineIDUnavailableError = "linux machine id is not available";

inline constexpr std::array<std::string_view, 2> kMachineIDPaths = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// The nonce followed by the sealed `payload` (ciphertext and tag), bound to `additionalData`.
// `key` must be 32 bytes.
Result<std::string> encryptCredentialPayload(std::string_view key, std::string_view payload,
                                             std::string_view additionalData);

// Opens what encryptCredentialPayload sealed. Fewer bytes than a nonce give
// kCredentialTruncatedError; a wrong key, other additional data, any changed byte or a missing
// tag give kCredentialAuthenticationError.
Result<std::string> decryptCredentialPayload(std::string_view key, std::string_view payload,
                                             std::string_view additionalData);

// The first of `paths` whose content, trimmed, is not empty; files that cannot be read are
// passed over.
Result<std::string> linuxMachineID(std::span<const std::string_view> paths = kMachineIDPaths);

// The 32-byte file key: SHA-256 of a fixed prefix, the machine identifier, a fixed separator
// and the user's configuration directory. Derived on every use, never kept.
Result<std::string> linuxFallbackCredentialKey(std::span<const std::string_view> machineIDPaths = kMachineIDPaths);

}  // namespace orvane
