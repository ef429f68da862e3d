// The credential store with real files and real child processes: a stand-in secret-tool first
// on PATH that records its arguments and standard input, and the sealed file when there is none.
#include "session/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/fd.h"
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
    // Writable by the member alone, whatever the umask: a secret-tool is used only from there.
    fs::permissions(bin(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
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

  [[nodiscard]] std::string logText() const { return readAll(dir_ / "test.log"); }

  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
  ScopedEnv path_{"PATH", dir_ / "bin"};  // nothing else: a real secret-tool is never reached
  UniqueFd log_{::open((dir_ / "test.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  appController controller_{"", log_.get()};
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

  // Each write draws a fresh nonce; the mode is 0600 again, whatever it had been made (every
  // input of the key is readable by others, the mode is what guards the password); no
  // temporary file stays.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(saveStoredLoginCredentials(controller_, "me@example.org", " pass word "));
  EXPECT_NE(readAll(file).substr(0, 12), sealed.substr(0, 12));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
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

TEST_F(CredentialStoreTest, ALinkInTheFilesPlaceIsReplacedByA0600FileAndItsTargetLeftAlone) {
  const std::string target = dir_ / "notes.txt";  // another file of the member's, readable by all
  writeAll(target, "my notes");
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, fileOf("__default__"));
  EXPECT_EQ(loadError(), "could not read " + fileOf("__default__") + ": is a symbolic link, not a regular file");

  ASSERT_TRUE(saveStoredLoginCredentials(controller_, "me@example.org", "pw"));
  struct stat st {};
  ASSERT_EQ(::lstat(fileOf("__default__").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(readAll(target), "my notes");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  EXPECT_EQ(load(), (storedLoginCredentials{"me@example.org", "pw"}));
}

// A named pipe, a huge file: neither is read (the pipe would block the start for ever, the
// file would grow the app by its size), and the next save puts a sealed file in its place.
TEST_F(CredentialStoreTest, WhatIsNotASmallRegularFileIsNotRead) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> place;
    std::string cause;
  } cases[] = {
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "is a named pipe, not a regular file"},
      {"one byte over 64 KiB", [](const std::string& p) { writeAll(p, std::string((64 << 10) + 1, 'x')); },
       "is larger than 64 KiB"},
      {"a sparse 256 MiB file",
       [](const std::string& p) {
         writeAll(p, "");
         fs::resize_file(p, std::uintmax_t{256} << 20);
       },
       "is larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = fileOf("__default__");
    fs::remove(file);
    c.place(file);
    EXPECT_EQ(loadError(), "could not read " + file + ": " + c.cause);
    ASSERT_TRUE(saveStoredLoginCredentials(controller_, "me@example.org", "pw"));
    EXPECT_EQ(load(), (storedLoginCredentials{"me@example.org", "pw"}));
  }
}

// The peak resident size of this process since the last reset, in bytes.
std::size_t peakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::stoul(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// Brings the peak down to what the process holds now, so that only what follows counts.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST_F(CredentialStoreTest, AHugeFileOrAFloodingToolLeavesThePeakMemoryAlone) {
  writeFallback({"file@example.org", "pw"});
  const std::string sealed = readAll(fileOf("__default__"));
  // A huge file: a sparse one reads as 256 MiB of zeros.
  writeAll(fileOf("__default__"), "");
  fs::resize_file(fileOf("__default__"), 256 * kMiB);
  resetPeakMemory();
  const std::size_t before = peakMemory();
  EXPECT_EQ(loadError(), "could not read " + fileOf("__default__") + ": is larger than 64 KiB");
  EXPECT_LT(peakMemory(), before + 64 * kMiB);

  // A secret-tool printing 256 MiB: stopped at the bound, and the file is used.
  writeAll(fileOf("__default__"), sealed);
  writeAll(tool(), "#!/bin/sh\nexec /usr/bin/head -c 268435456 /dev/zero\n");
  fs::permissions(tool(), fs::perms::owner_all);
  resetPeakMemory();
  const std::size_t beforeTool = peakMemory();
  EXPECT_EQ(load(), (storedLoginCredentials{"file@example.org", "pw"}));
  EXPECT_LT(peakMemory(), beforeTool + 64 * kMiB);
  EXPECT_NE(logText().find("] desktop credential lookup failed: " + tool() +
                           " printed more than 64 KiB and was killed; the encrypted file is used instead\n"),
            std::string::npos)
      << logText();

  // The same flood on a store: it is a failed store, and the file takes the credentials.
  fs::remove(fileOf("__default__"));
  resetPeakMemory();
  const std::size_t beforeStore = peakMemory();
  ASSERT_TRUE(saveStoredLoginCredentials(controller_, "store@example.org", "pw"));
  EXPECT_LT(peakMemory(), beforeStore + 64 * kMiB);
  fs::remove(tool());
  EXPECT_EQ(load(), (storedLoginCredentials{"store@example.org", "pw"}));
}

// Another account's program, or one in a directory another account can write to, could read
// the password from its standard input: it is never run, and the file keeps the credentials.
TEST_F(CredentialStoreTest, ASecretToolAnotherAccountCouldHavePlantedIsNotRun) {
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    std::string name;
    mode_t dirMode, toolMode;
    bool otherOwner;
    std::string reason;  // empty: the tool is used
  } cases[] = {
      {"a directory writable by all", 0777, 0755, false, "the directory " + bin() + " is writable by others"},
      {"a directory writable by its group", 0775, 0755, false, "the directory " + bin() + " is writable by its group"},
      {"a program writable by all", 0755, 0757, false, tool() + " is writable by others"},
      {"the member's own", 0755, 0700, false, ""},
      // Last: they need root, and are skipped without it.
      {"a program of another user", 0755, 0755, true, tool() + " is owned by another user (uid 65534)"},
      {"a planted program in a directory writable by all", 0777, 0755, true,
       tool() + " is owned by another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installFakeTool();
    forgetCalls();
    fs::remove(fileOf("__default__"));
    ::chmod(bin().c_str(), c.dirMode);
    ::chmod(tool().c_str(), c.toolMode);
    if (c.otherOwner && ::chown(tool().c_str(), kOtherUser, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "changing a file's owner needs root";
    }
    setTool("lookup", "status", "1");
    const std::size_t logged = logText().size();

    ASSERT_TRUE(saveStoredLoginCredentials(controller_, "me@example.org", "pw"));
    if (c.reason.empty()) {
      EXPECT_FALSE(fs::exists(fileOf("__default__")));  // the secret service has them
      EXPECT_EQ(calls().size(), 1U);
      EXPECT_EQ(logText().size(), logged);
      continue;
    }
    EXPECT_EQ(load(), (storedLoginCredentials{"me@example.org", "pw"}));
    ASSERT_TRUE(clearStoredLoginCredentials(controller_));
    EXPECT_EQ(calls(), std::vector<ToolCall>{});
    EXPECT_FALSE(fs::exists(fileOf("__default__")));  // cleared from the file, where it was
    // Said once, however often the store looked for the tool.
    EXPECT_EQ(logText().substr(logged), logText().substr(logged, logText().find('\n', logged) + 1 - logged));
    EXPECT_TRUE(logText().ends_with("] desktop credential store does not use " + tool() + ": " + c.reason +
                                    "; the encrypted file is used instead\n"))
        << logText().substr(logged);
    ::chown(tool().c_str(), ::geteuid(), static_cast<gid_t>(-1));
  }
}

}  // namespace
}  // namespace orvane
