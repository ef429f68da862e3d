/*
 * Seals and opens credential records with AES-256-GCM and derives the key for the credential file.
 * Sealing and opening share one cipher set-up and one layout: nonce, ciphertext, tag. The
 * additional data is authenticated but not stored, so the caller must supply the same bytes again
 * to open a payload. The key is hashed afresh from the machine identifier and the configuration
 * directory, so a change in either makes earlier files unreadable.
 */
#include "session/credential_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "core/file.h"
#include "core/paths.h"
#include "core/text.h"

namespace orvane {

namespace {

// The file key's fixed parts. Every credential file ever written was sealed under a key made
// with these exact bytes: changing either makes all existing files unreadable. Never change them.
constexpr std::string_view kFileKeyPrefix = "OrvaneCommunityDesktop-linux:";
// Catches an edit that changes the prefix's length, though not one that swaps a character for
// another.
static_assert(kFileKeyPrefix.size() == 29, "the file key's prefix is exactly 29 bytes");
// Marks where the identifier ends: without it, identifier "ab" with directory "c" would hash the
// same bytes as "a" with "bc".
constexpr char kFileKeySeparator = '\0';

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }
unsigned char* bytes(std::string& data) { return reinterpret_cast<unsigned char*>(data.data()); }

Error authenticationError() { return makeError(std::string(kCredentialAuthenticationError)); }

// AES-256-GCM with the standard 12-byte nonce, set up for one direction.
Result<CipherContext> makeCipher(std::string_view key, std::string_view nonce, bool encrypt) {
  // OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so a shorter key would be
  // read past its end.
  if (key.size() != kCredentialKeySize) {
    return fail(errorf("cipher: invalid key size {}", key.size()));
  }
  CipherContext ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher is chosen first without a key, then the nonce length is set, and
  // only then are key and nonce given. The final -1 keeps the direction chosen in the first call.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), -1) != 1) {
    return fail(makeError("cipher: could not set up AES-256-GCM"));
  }
  return ctx;
}

// The EVP calls take lengths as int, so larger input has to be refused before the casts.
bool fitsInt(std::string_view data) { return data.size() <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

Result<std::string> encryptCredentialPayload(std::string_view key, std::string_view payload,
                                             std::string_view additionalData) {
  if (!fitsInt(payload) || !fitsInt(additionalData)) {
    return fail(makeError("cipher: message too large"));
  }
  // Sized once for all three parts: a 50-byte payload gives 12 + 50 + 16 = 78 bytes. The buffer is
  // never resized afterwards, so the view of the nonce and the pointer to the sealed part stay
  // valid.
  std::string out(kCredentialNonceSize + payload.size() + kCredentialTagSize, '\0');
  // A nonce must not repeat under the same key, since GCM then loses both secrecy and
  // authenticity; hence fresh random bytes for each call.
  if (RAND_bytes(bytes(out), static_cast<int>(kCredentialNonceSize)) != 1) {
    return fail(makeError("could not read random bytes for the credential nonce"));
  }
  auto ctx = makeCipher(key, std::string_view(out).substr(0, kCredentialNonceSize), true);
  if (!ctx) {
    return fail(ctx.error());
  }
  int length = 0;
  unsigned char* sealed = bytes(out) + kCredentialNonceSize;
  // A null output buffer marks the input as additional data, which has to go in before the
  // payload. The tag can be fetched only after the final step.
  if (EVP_EncryptUpdate(ctx->get(), nullptr, &length, bytes(additionalData), static_cast<int>(additionalData.size())) !=
          1 ||
      EVP_EncryptUpdate(ctx->get(), sealed, &length, bytes(payload), static_cast<int>(payload.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), sealed + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kCredentialTagSize),
                          sealed + payload.size()) != 1) {
    return fail(makeError("cipher: could not seal the credentials"));
  }
  return out;
}

Result<std::string> decryptCredentialPayload(std::string_view key, std::string_view payload,
                                             std::string_view additionalData) {
  if (payload.size() < kCredentialNonceSize) {
    return fail(makeError(std::string(kCredentialTruncatedError)));
  }
  auto ctx = makeCipher(key, payload.substr(0, kCredentialNonceSize), false);
  if (!ctx) {
    return fail(ctx.error());
  }
  const std::string_view sealed = payload.substr(kCredentialNonceSize);
  // With 12 to 27 bytes there is a nonce but no room for a whole tag. This check also keeps the
  // subtraction below from wrapping around.
  if (sealed.size() < kCredentialTagSize || !fitsInt(sealed) || !fitsInt(additionalData)) {
    return fail(authenticationError());
  }
  // In a 78-byte payload, 66 bytes follow the nonce: 50 of ciphertext and 16 of tag.
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kCredentialTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  std::string plain(ciphertext.size(), '\0');
  int length = 0;
  // The update call already writes plaintext, but the tag is compared only in the final step, so
  // nothing in the buffer may be used until that succeeds.
  const bool opened =
      EVP_DecryptUpdate(ctx->get(), nullptr, &length, bytes(additionalData), static_cast<int>(additionalData.size())) ==
          1 &&
      EVP_DecryptUpdate(ctx->get(), bytes(plain), &length, bytes(ciphertext), static_cast<int>(ciphertext.size())) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kCredentialTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx->get(), bytes(plain) + length, &length) == 1;
  if (!opened) {
    // These bytes failed authentication, so they are erased rather than left in freed memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(authenticationError());
  }
  return plain;
}

Result<std::string> linuxMachineID(std::span<const std::string_view> paths) {
  for (const std::string_view path : paths) {
    if (auto content = readWholeFile(std::string(path))) {
      if (const std::string_view id = trimSpace(*content); !id.empty()) {
        return std::string(id);
      }
    }
  }
  return fail(makeError(std::string(kMachineIDUnavailableError)));
}

// Both inputs must be available; a missing one is an error, never replaced by an empty string,
// which would give a different key.
Result<std::string> linuxFallbackCredentialKey(std::span<const std::string_view> machineIDPaths) {
  auto configDir = userConfigDir();
  if (!configDir) {
    return fail(configDir.error());
  }
  auto machineID = linuxMachineID(machineIDPaths);
  if (!machineID) {
    return fail(machineID.error());
  }
  std::string material;
  material.reserve(kFileKeyPrefix.size() + machineID->size() + 1 + configDir->size());
  material.append(kFileKeyPrefix);
  material.append(*machineID);
  material.push_back(kFileKeySeparator);
  material.append(*configDir);

  std::string key(kCredentialKeySize, '\0');
  unsigned int length = 0;
  // SHA-256 yields exactly 32 bytes, which fills the key buffer.
  const bool hashed = EVP_Digest(material.data(), material.size(), bytes(key), &length, EVP_sha256(), nullptr) == 1 &&
                      length == kCredentialKeySize;
  OPENSSL_cleanse(material.data(), material.size());
  if (!hashed) {
    return fail(makeError("could not derive the credential file key"));
  }
  return key;
}

}  // namespace orvane
