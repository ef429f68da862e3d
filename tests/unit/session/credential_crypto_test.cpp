/*
 * Checks how stored sign-in data is sealed and how the key for it is derived on Linux. The key
 * comes from the machine identifier and the configuration directory; sealing encrypts the payload
 * under it and binds the result to a community name, so opening needs the same key and the same
 * name. Two tests pin fixed results, a derived key and a sealed file from disk. A change to the
 * derivation or the layout therefore shows up here even if sealing and opening still agree with
 * each other.
 */
#include "session/credential_crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/file.h"
#include "session/credential_record.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Keys are 32 bytes long; the tests below see 31 refused when sealing and 16 when opening.
const std::string kKey(32, 'k');

std::string hex(std::string_view bytes) {
  std::string out;
  // Unsigned, so a byte is 0 to 255 and 0x0b gives "0b": a 32-byte key yields 64 digits.
  for (const unsigned char b : bytes) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

TEST(CredentialPayload, IsTheNonceThenTheCiphertextThenTheTag) {
  const std::string payload = R"({"identifier":"id","password":"pw"})";
  const auto sealed = encryptCredentialPayload(kKey, payload, "__default__");
  ASSERT_TRUE(sealed) << sealed.error().message;
  // The 35 bytes of payload give 12 + 35 + 16 = 63. The community is not in the sum: it is
  // authenticated, not stored.
  EXPECT_EQ(sealed->size(), 12 + payload.size() + 16);
  EXPECT_EQ(sealed->find("password"), std::string::npos);
  const auto again = encryptCredentialPayload(kKey, payload, "__default__");
  ASSERT_TRUE(again);
  EXPECT_NE(sealed->substr(0, 12), again->substr(0, 12));  // a fresh nonce every time
  const auto opened = decryptCredentialPayload(kKey, *sealed, "__default__");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, payload);
  const auto empty = encryptCredentialPayload(kKey, "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28U);
  // The fallback text tells a failure apart from a payload that is really empty.
  EXPECT_EQ(decryptCredentialPayload(kKey, *empty, "").value_or("failed"), "");
}

TEST(CredentialPayload, OpensOnlyWhatWasSealedWithTheSameKeyAndCommunity) {
  const auto sealed = encryptCredentialPayload(kKey, "payload", "acme");
  ASSERT_TRUE(sealed);
  const std::string truncated(kCredentialTruncatedError);
  const std::string authentication(kCredentialAuthenticationError);
  // The length check asks for the nonce alone: 11 bytes count as truncated, while 12 pass it and
  // fail authentication for want of a tag.
  struct Case {
    std::string key, payload, additionalData, error;
  } cases[] = {
      {std::string(32, 'K'), *sealed, "acme", authentication},
      {kKey, *sealed, "other", authentication},
      {kKey, *sealed, "", authentication},
      {kKey, sealed->substr(0, sealed->size() - 1), "acme", authentication},
      {kKey, *sealed + "x", "acme", authentication},
      {kKey, sealed->substr(0, 12), "acme", authentication},
      {kKey, sealed->substr(0, 11), "acme", truncated},
      {kKey, "", "acme", truncated},
      {std::string(16, 'k'), *sealed, "acme", "cipher: invalid key size 16"},
  };
  for (const auto& c : cases) {
    const auto opened = decryptCredentialPayload(c.key, c.payload, c.additionalData);
    ASSERT_FALSE(opened) << c.payload.size() << " " << c.additionalData;
    EXPECT_EQ(opened.error().message, c.error);
  }
  // Seven payload bytes seal to 12 + 7 + 16 = 35, and flipping the lowest bit of each in turn
  // reaches nonce, ciphertext and tag alike.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string flipped = *sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    const auto opened = decryptCredentialPayload(kKey, flipped, "acme");
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().message, authentication);
  }
  EXPECT_FALSE(encryptCredentialPayload(std::string(31, 'k'), "x", ""));
}

TEST(LinuxMachineID, TakesTheFirstFileWithAnIdentifier) {
  const TempDir dir;
  struct Case {
    // nullopt leaves the file out; an empty string creates it empty. Both, like white space alone,
    // pass the search on to the next path.
    std::optional<std::string> etc, dbus;
    std::optional<std::string> id;  // nullopt: the error
  } cases[] = {
      {"0123abcd\n", "ffff\n", "0123abcd"},
      {"", "ffff\n", "ffff"},
      {" \n\t", "  ffff  ", "ffff"},
      {std::nullopt, "ffff", "ffff"},
      {"0123", std::nullopt, "0123"},
      {"", " \n", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string etc = dir / fmt::format("etc-{}", n);
    // The increment comes with the second name, so the pair shares a number and no case finds
    // files left by an earlier one.
    const std::string dbus = dir / fmt::format("dbus-{}", n++);
    if (c.etc) {
      // write takes a path relative to the directory, so the directory and the slash after it are
      // cut off.
      dir.write(etc.substr(dir.path().size() + 1), *c.etc);
    }
    if (c.dbus) {
      dir.write(dbus.substr(dir.path().size() + 1), *c.dbus);
    }
    // The views point into etc and dbus, which must live until the lookup is done.
    const std::array<std::string_view, 2> paths = {etc, dbus};
    const auto id = linuxMachineID(paths);
    if (c.id) {
      ASSERT_TRUE(id) << id.error().message;
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message, "linux machine id is not available");
    }
  }
  // A directory cannot be read as a file and is passed over like a missing one.
  dir.write("id", "abcd");
  const std::string id = dir / "id";
  const std::array<std::string_view, 2> paths = {dir.path(), id};
  EXPECT_EQ(linuxMachineID(paths).value_or(""), "abcd");
}

TEST(LinuxFallbackCredentialKey, DependsOnTheMachineAndTheConfigurationDirectoryOnly) {
  const TempDir dir;
  dir.write("machine-a", "0123456789abcdef0123456789abcdef\n");
  dir.write("machine-b", "fedcba9876543210fedcba9876543210\n");
  const std::string a = dir / "machine-a";
  const std::string b = dir / "machine-b";
  const std::array<std::string_view, 1> pathsA = {a};
  const std::array<std::string_view, 1> pathsB = {b};

  const ScopedEnv config("XDG_CONFIG_HOME", "/home/member/.config");
  const auto key = linuxFallbackCredentialKey(pathsA);
  ASSERT_TRUE(key) << key.error().message;
  // Files already written were sealed under exactly this key: the derivation must never change.
  EXPECT_EQ(hex(*key), "3cdf0bfb6020752f89a752dd4af51c0d5207e200b75fb8c398add99f142c27e2");
  EXPECT_EQ(linuxFallbackCredentialKey(pathsA).value_or(""), *key);
  // A failed derivation falls back to *key and so fails this check, just as the empty fallback
  // fails the one before.
  EXPECT_NE(linuxFallbackCredentialKey(pathsB).value_or(*key), *key);
  {
    const ScopedEnv moved("XDG_CONFIG_HOME", "/home/member/.config/");  // unchanged, so another key
    EXPECT_NE(linuxFallbackCredentialKey(pathsA).value_or(*key), *key);
  }
  {
    // Without the variable the directory defaults to .config under HOME, which spells the same
    // path and so gives the same key.
    const ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    const ScopedEnv home("HOME", "/home/member");
    EXPECT_EQ(linuxFallbackCredentialKey(pathsA).value_or(""), *key);
  }
  {
    const ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
    const auto failed = linuxFallbackCredentialKey(pathsA);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "path in $XDG_CONFIG_HOME is relative");
  }
  const std::string missing = dir / "missing";
  const std::array<std::string_view, 1> missingPaths = {missing};
  const auto failed = linuxFallbackCredentialKey(missingPaths);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "linux machine id is not available");
}

// A credential file sealed once by an earlier build, for this machine identifier and
// configuration directory: every later build must still open it, or members who signed in
// before an update would be signed out by it.
TEST(StoredCredentialFile, AFileSealedByAnEarlierBuildStillOpens) {
  const TempDir dir;
  dir.write("machine-id", "0123456789abcdef0123456789abcdef\n");
  const std::string machineID = dir / "machine-id";
  const std::array<std::string_view, 1> paths = {machineID};
  const ScopedEnv config("XDG_CONFIG_HOME", "/home/member/.config");
  // Same identifier and directory as in the pinned derivation, so this is the key spelt out there
  // in hex.
  const auto key = linuxFallbackCredentialKey(paths);
  ASSERT_TRUE(key) << key.error().message;

  const auto sealed = readWholeFile(std::string(ORVANE_SOURCE_DIR) + "/tests/fixtures/session/credentials.acme.bin");
  ASSERT_TRUE(sealed) << sealed.error().message;
  const auto plain = decryptCredentialPayload(*key, *sealed, "acme");
  ASSERT_TRUE(plain) << plain.error().message;
  const auto record = decodeStoredLoginCredentials(*plain);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->Identifier, "member@example.test");
  // Outer spaces, markup characters, quotes and a non-ASCII letter all have to survive both the
  // decryption and the JSON decoding.
  EXPECT_EQ(record->Password, " p w <&> \"\u00e9\" ");

  // Bound to its community: the same bytes do not open as another's.
  EXPECT_FALSE(decryptCredentialPayload(*key, *sealed, "other"));
}

}  // namespace
}  // namespace orvane
