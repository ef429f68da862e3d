// The credential store with real files and real child processes: a stand-in secret-tool first
// on PATH that records its arguments and standard input, and the sealed file when there is none.
#include "session/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "session/credential_crypto.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string kAuthenticationError(kCredentialAuthenticationError);

// Records each call as call.<n>.argv (arguments, each ended by a NUL) and call.<n>.stdin; for a
// subcommand <cmd>, prints <cmd>.stdout, exits with <cmd>.status, or hangs when <cmd>.hang exists.
constexpr std::string_view kFakeSecretTool = R"sh(#!/bin/sh
d="${0%/*}"
n=1
while [ -e "$d/call.$n.argv" ]; do n=$((n+1)); done
for a in "$@"; do printf '%s\0' "$a"; done > "$d/call.$n.argv"
/bin/cat > "$d/call.$n.stdin"
if [ -e "$d/$1.hang" ]; then exec /bin/sleep 600; fi
if [ -e "$d/$1.stdout" ]; then /bin/cat "$d/$1.stdout"; fi
if [ -e "$d/$1.status" ]; then exit "$(/bin/cat "$d/$1.status")"; fi
exit 0
)sh";

struct ToolCall {
  std::vector<std::string> argv;
  std::string input;
  bool operator==(const ToolCall&) const = default;
};

void PrintTo(const ToolCall& call, std::ostream* out) {
  *out << "{";
  for (const auto& arg : call.argv) {
    *out << "\"" << arg << "\" ";
  }
  *out << "stdin: \"" << call.input << "\"}";
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeAll(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    ASSERT_TRUE(controller_.loadSettings());
  }

  [[nodiscard]] std::string bin() const { return dir_ / "bin"; }
  [[nodiscard]] std::string configDir() const { return dir_ / "config/orvane"; }
  [[nodiscard]] std::string fileOf(std::string_view key) const {
    return configDir() + "/credentials." + std::string(key) + ".bin";
  }
  [[nodiscard]] std::string tool() const { return bin() + "/secret-tool"; }

  void installFakeTool() const {
    writeAll(tool(), kFakeSecretTool);
    fs::permissions(tool(), fs::perms::owner_all);
  }
  // What the stand-in does for `command`: `what` is "stdout", "status" or "hang".
  void setTool(std::string_view command, std::string_view what, std::string_view content = {}) const {
    writeAll(bin() + "/" + std::string(command) + "." + std::string(what), content);
  }
  [[nodiscard]] std::vector<ToolCall> calls() const {
    std::vector<ToolCall> out;
    for (int n = 1; fs::exists(bin() + "/call." + std::to_string(n) + ".argv"); ++n) {
      ToolCall call;
      const std::string argv = readAll(bin() + "/call." + std::to_string(n) + ".argv");
      for (std::size_t start = 0; start < argv.size();) {
        const auto nul = argv.find('\0', start);
        call.argv.push_back(argv.substr(start, nul - start));
        start = nul + 1;
      }
      call.input = readAll(bin() + "/call." + std::to_string(n) + ".stdin");
      out.push_back(std::move(call));
    }
    return out;
  }
  void forgetCalls() const {
    for (const auto& entry : fs::directory_iterator(bin())) {
      if (entry.path().filename().string().starts_with("call.")) {
        fs::remove(entry.path());
      }
    }
  }

  void chooseCommunity(std::string_view slug) { ASSERT_TRUE(controller_.updateTenantSelection(slug).status); }

  // A sealed file for the current community, written without the secret service.
  void writeFallback(const storedLoginCredentials& credentials) {
    ASSERT_TRUE(saveStoredLoginCredentialsFallback(controller_, credentials));
  }

  [[nodiscard]] storedLoginCredentials load() const {
    auto loaded = loadStoredLoginCredentials(controller_);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded.value_or(storedLoginCredentials{"(failed)", ""});
  }

  [[nodiscard]] std::string loadError() const {
    auto loaded = loadStoredLoginCredentials(controller_);
    EXPECT_FALSE(loaded);
    return loaded ? std::string() : loaded.error().message;
  }

  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
  ScopedEnv path_{"PATH", dir_ / "bin"};  // nothing else: a real secret-tool is never reached
  appController controller_{"", -1};
};

std::vector<std::string> attributes(std::string_view command, std::string_view key) {
  return {std::string(command), "service", "OrvaneCommunityDesktop", "tenant", std::string(key)};
}

TEST_F(CredentialStoreTest, SecretToolRunsTheExactCommandLinesWithThePasswordOnStandardInput) {
  installFakeTool();
  struct Case {
    std::string slug, key, label;
  } cases[] = {
      {"", "__default__", "Orvane Community Main community login"},
      {"my-team", "my-team", "Orvane Community My Team login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    chooseCommunity(c.slug);
    forgetCalls();
    const std::string secret = R"({"identifier":"me@example.org","password":" pass \u0026 word "})";
    setTool("lookup", "stdout", secret);

    ASSERT_TRUE(saveStoredLoginCredentials(controller_, "  me@example.org\t", " pass & word "));
    EXPECT_EQ(load(), (storedLoginCredentials{"me@example.org", " pass & word "}));
    ASSERT_TRUE(clearStoredLoginCredentials(controller_));

    std::vector<std::string> store = {"store", "--label", c.label};
    const auto rest = attributes("", c.key);
    store.insert(store.end(), rest.begin() + 1, rest.end());
    const std::vector<ToolCall> expected = {
        {store, secret},
        {attributes("lookup", c.key), ""},
        {attributes("clear", c.key), ""},
    };
    EXPECT_EQ(calls(), expected);
    for (const auto& call : calls()) {
      for (const auto& arg : call.argv) {
        EXPECT_EQ(arg.find("pass"), std::string::npos) << arg;
      }
    }
    EXPECT_FALSE(fs::exists(fileOf(c.key)));
  }
}

TEST_F(CredentialStoreTest, SuccessfulStoreRemovesOnlyThisCommunitysFile) {
  installFakeTool();
  writeAll(fileOf("__default__"), "old");
  writeAll(fileOf("my-team"), "other community");
  ASSERT_TRUE(saveStoredLoginCredentials(controller_, "me@example.org", "pw"));
  EXPECT_FALSE(fs::exists(fileOf("__default__")));
  EXPECT_EQ(readAll(fileOf("my-team")), "other community");
}

TEST_F(CredentialStoreTest, UnusableSecretServiceEntriesFallThroughToTheFileSilently) {
  const storedLoginCredentials inFile{"file@example.org", "file pw"};
  writeFallback(inFile);
  installFakeTool();
  struct Case {
    std::string name;
    std::optional<std::string> status, stdoutText;
    storedLoginCredentials loaded;
  } cases[] = {
      {"no entry", "1", std::nullopt, inFile},
      {"empty entry", std::nullopt, "", inFile},
      {"blank entry", std::nullopt, " \n\t", inFile},
      {"not json", std::nullopt, "secret", inFile},
      {"empty record", std::nullopt, R"({"identifier":"  ","password":""})", inFile},
      {"wrong type", std::nullopt, R"({"identifier":1})", inFile},
      {"entry",
       std::nullopt,
       R"({"identifier":"tool@example.org","password":"tool pw"})",
       {"tool@example.org", "tool pw"}},
      {"identifier only", std::nullopt, R"({"identifier":"tool@example.org"})", {"tool@example.org", ""}},
  };
  for (const auto& c : cases) {
    fs::remove(bin() + "/lookup.status");
    fs::remove(bin() + "/lookup.stdout");
    if (c.status) {
      setTool("lookup", "status", *c.status);
    }
    if (c.stdoutText) {
      setTool("lookup", "stdout", *c.stdoutText);
    }
    EXPECT_EQ(load(), c.loaded) << c.name;
  }
  fs::remove(fileOf("__default__"));
  setTool("lookup", "status", "1");
  EXPECT_EQ(load(), storedLoginCredentials{});
}

TEST_F(CredentialStoreTest, FailingStoreFallsBackToTheFile) {
  installFakeTool();
  setTool("store", "status", "1");
  setTool("lookup", "status", "1");
  ASSERT_TRUE(saveStoredLoginCredentials(controller_, "me@example.org", "pw"));
  ASSERT_EQ(calls().size(), 1U);
  EXPECT_EQ(calls()[0].argv[0], "store");
  EXPECT_TRUE(fs::exists(fileOf("__default__")));
  EXPECT_EQ(load(), (storedLoginCredentials{"me@example.org", "pw"}));
}

TEST_F(CredentialStoreTest, ClearRemovesTheFileAndReportsTheToolsError) {
  installFakeTool();
  writeFallback({"me@example.org", "pw"});
  setTool("clear", "status", "1");
  const auto cleared = clearStoredLoginCredentials(controller_);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, tool() + " failed: exit status 1");
  EXPECT_FALSE(fs::exists(fileOf("__default__")));

  fs::remove(bin() + "/clear.status");
  EXPECT_TRUE(clearStoredLoginCredentials(controller_));  // nothing left to remove is fine
}

TEST_F(CredentialStoreTest, EmptyIdentifierOrPasswordClearsInstead) {
  installFakeTool();
  struct Case {
    std::string identifier, password;
  } cases[] = {{"me@example.org", ""}, {" \t ", "pw"}, {"", ""}};
  for (const auto& c : cases) {
    writeFallback({"me@example.org", "pw"});
    forgetCalls();
    ASSERT_TRUE(saveStoredLoginCredentials(controller_, c.identifier, c.password));
    EXPECT_EQ(calls(), (std::vector<ToolCall>{{attributes("clear", "__default__"), ""}}));
    EXPECT_FALSE(fs::exists(fileOf("__default__")));
  }
}

TEST_F(CredentialStoreTest, AToolThatHangsIsKilledAfterTheBound) {
  installFakeTool();
  const storedLoginCredentials credentials{"me@example.org", "pw"};
  for (const std::string command : {"lookup", "store", "clear"}) {
    setTool(command, "hang");
    Status status;
    if (command == "lookup") {
      auto loaded = loadCredentialsFromSecretTool(controller_, tool(), 500ms);
      status = loaded ? Status{} : fail(loaded.error());
    } else if (command == "store") {
      status = saveCredentialsToSecretTool(controller_, tool(), credentials, 500ms);
    } else {
      status = clearCredentialsFromSecretTool(controller_, tool(), 500ms);
    }
    ASSERT_FALSE(status) << command;
    EXPECT_EQ(status.error().message, tool() + " did not finish within 500ms and was killed");
  }
}

TEST_F(CredentialStoreTest, WithoutTheToolTheFileIsSealedBesideTheSettings) {
  ASSERT_TRUE(saveStoredLoginCredentials(controller_, "  me@example.org  ", " pass word "));
  const std::string file = fileOf("__default__");
  EXPECT_EQ(credentialFallbackPath(controller_), file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  const std::string json = R"({"identifier":"me@example.org","password":" pass word "})";
  const std::string sealed = readAll(file);
  EXPECT_EQ(sealed.size(), 12 + json.size() + 16);
  EXPECT_EQ(sealed.find("me@example.org"), std::string::npos);
  EXPECT_EQ(load(), (storedLoginCredentials{"me@example.org", " pass word "}));

  // Each write draws a fresh nonce; a mode the user chose is kept; no temporary file stays.
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(saveStoredLoginCredentials(controller_, "me@example.org", " pass word "));
  EXPECT_NE(readAll(file).substr(0, 12), sealed.substr(0, 12));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(configDir())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"credentials.__default__.bin"}));

  chooseCommunity("my-team");
  ASSERT_TRUE(saveStoredLoginCredentials(controller_, "team@example.org", "pw"));
  EXPECT_TRUE(fs::exists(fileOf("my-team")));
  EXPECT_EQ(load(), (storedLoginCredentials{"team@example.org", "pw"}));
}

TEST_F(CredentialStoreTest, DamagedFilesDoNotOpen) {
  const std::string file = fileOf("__default__");
  for (std::size_t size = 0; size < 28; ++size) {
    writeAll(file, std::string(size, '\x5a'));
    EXPECT_EQ(loadError(), size < 12 ? "desktop credential payload is truncated" : kAuthenticationError) << size;
  }
  writeFallback({"me@example.org", "pw"});
  const std::string sealed = readAll(file);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string flipped = sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x80);
    writeAll(file, flipped);
    EXPECT_EQ(loadError(), kAuthenticationError) << "byte " << i;
  }
}

TEST_F(CredentialStoreTest, AFileMovedToAnotherCommunityDoesNotOpen) {
  writeFallback({"me@example.org", "pw"});
  fs::rename(fileOf("__default__"), fileOf("my-team"));
  chooseCommunity("my-team");
  EXPECT_EQ(loadError(), kAuthenticationError);
}

TEST_F(CredentialStoreTest, AFileReadUnderAnotherConfigurationDirectoryDoesNotOpen) {
  writeFallback({"me@example.org", "pw"});
  const std::string other = dir_ / "other/orvane";
  fs::create_directories(other);
  fs::copy_file(fileOf("__default__"), other + "/credentials.__default__.bin");
  {
    const ScopedEnv moved("XDG_CONFIG_HOME", dir_ / "other");
    appController elsewhere("", -1);
    ASSERT_TRUE(elsewhere.loadSettings());
    const auto loaded = loadStoredLoginCredentials(elsewhere);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, kAuthenticationError);
  }
  EXPECT_EQ(load(), (storedLoginCredentials{"me@example.org", "pw"}));
}

TEST_F(CredentialStoreTest, NothingStoredIsAnEmptyRecord) {
  EXPECT_EQ(load(), storedLoginCredentials{});
  EXPECT_TRUE(removeFallbackCredentialFile(controller_));
  EXPECT_TRUE(clearStoredLoginCredentials(controller_));
}

TEST_F(CredentialStoreTest, TheFileFollowsTheSettingsPath) {
  // Without a settings path the store resolves it itself.
  appController unloaded("", -1);
  EXPECT_EQ(credentialFallbackPath(unloaded), fileOf("__default__"));
  ASSERT_TRUE(saveStoredLoginCredentials(unloaded, "me@example.org", "pw"));
  EXPECT_EQ(load(), (storedLoginCredentials{"me@example.org", "pw"}));

  // And when it cannot be resolved there is no file: nothing loads and nothing can be saved.
  const ScopedEnv relative("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(credentialFallbackPath(unloaded), "");
  const auto loaded = loadStoredLoginCredentials(unloaded);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, storedLoginCredentials{});
  const auto saved = saveStoredLoginCredentials(unloaded, "me@example.org", "pw");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "desktop credential path is not available");
  EXPECT_TRUE(removeFallbackCredentialFile(unloaded));
}

TEST_F(CredentialStoreTest, AFileThatCannotBeReadIsReportedWithItsPath) {
  // A directory in the file's place cannot be read, whoever runs the test (root reads any file).
  fs::create_directories(fileOf("__default__"));
  EXPECT_EQ(loadError(), "could not read " + fileOf("__default__") + ": is a directory");
}

}  // namespace
}  // namespace orvane
