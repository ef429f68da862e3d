/*
 * Checks lexical path cleaning, the search for the project root, and where settings and log files
 * are placed. Tests build small directory trees and steer the code through process-wide state: the
 * working directory, environment variables and the umask. Each of these is set for a limited
 * stretch and then put back, since later tests in the same process would see it. Error texts are
 * compared in full, including the prefix each caller puts before a shared cause.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// These two entries are what marks a directory as a project root in the tests below; leaving out
// either one makes it an ordinary directory.
void makeRepo(const TempDir& dir, const std::string& rel) {
  dir.write(rel + "/app.py");
  dir.write(rel + "/static/app.js");
}

// Runs `body` with the process's working directory (and PWD) set to `dir`.
template <class F>
void inDirectory(const std::string& dir, F body) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  {
    // PWD is set along with the real directory so both name the same path, and it is restored at
    // the end of this block, before the directory changes back.
    ScopedEnv pwd("PWD", dir);
    body();
  }
  std::filesystem::current_path(old);
}

TEST(CleanPath, WorksLexically) {
  // No row needs its path to exist. A ".." above the root is dropped ("/a/../.." gives "/"), while
  // in a relative path the surplus one stays ("a/b/../../.." gives "..").
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/../..", "/"},
      {"../a/..", ".."},
      {"a/b/../../..", ".."},
      {"/x/y/../z", "/x/z"},
      {"./", "."},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(cleanPath(in), out) << in;
  }
  EXPECT_EQ(parentDir("/"), "/");
  EXPECT_EQ(parentDir("name"), ".");
  EXPECT_EQ(parentDir("/a/b"), "/a");
  EXPECT_EQ(parentDir(""), ".");
}

// The first argument that is a project root wins, and candidates that are not are passed over. The
// result is the trimmed text, not an absolute path, so "." comes back as ".".
TEST(AppRootFromArgs, SkipsOptionsTrimsAndKeepsWhatWasTyped) {
  TempDir dir;
  makeRepo(dir, "proj");
  dir.write("half/app.py");  // no static/app.js: not a project root
  const std::string proj = dir / "proj";

  EXPECT_EQ(appRootFromArgs(std::vector<std::string>{"--verbose", proj}), proj);
  EXPECT_EQ(appRootFromArgs(std::vector<std::string>{"  " + proj + "\t"}), proj);
  EXPECT_EQ(appRootFromArgs(std::vector<std::string>{dir / "half", proj}), proj);
  EXPECT_EQ(appRootFromArgs(std::vector<std::string>{"", "-x", dir / "half"}), "");
  EXPECT_EQ(appRootFromArgs(std::vector<std::string>{}), "");
  inDirectory(proj, [] { EXPECT_EQ(appRootFromArgs(std::vector<std::string>{"."}), "."); });
}

TEST(IsRepoRoot, EntriesOnlyHaveToExist) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/app.py");  // a directory counts
  dir.write("a/static/app.js");
  EXPECT_TRUE(isRepoRoot(dir / "a"));
  EXPECT_FALSE(isRepoRoot(""));
  // The parent of a root is not one itself: the entries are looked for directly in the given
  // directory, never further down.
  EXPECT_FALSE(isRepoRoot(dir.str()));
  std::filesystem::create_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(isRepoRoot(dir / "link"));
}

TEST(FindRepoRoot, WalksUpFromTheWorkingDirectory) {
  TempDir dir;
  makeRepo(dir, "proj");
  std::filesystem::create_directories(dir / "proj/linuxapp/build");
  // The search starts two levels below the root, so it has to climb past build and linuxapp.
  inDirectory(dir / "proj/linuxapp/build", [&] {
    auto root = findRepoRoot();
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(*root, dir / "proj");
  });
}

TEST(FindRepoRoot, FailsWithItsMessageWhenNothingIsFound) {
  TempDir dir;
  // The test executable lives in the build tree, below no project root.
  inDirectory(dir.str(), [] {
    auto root = findRepoRoot();
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message, "could not find the Orvane project root next to the Linux app");
  });
}

TEST(ConfigDir, ErrorsAndPlaces) {
  TempDir dir;
  {
    // A relative value is an error and does not fall back to HOME. Both callers report the same
    // cause, each with its own prefix.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    auto log = openLogFile("");
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message, "could not resolve config directory for logs: path in $XDG_CONFIG_HOME is relative");
    EXPECT_EQ(resolveSettingsPath().error().message,
              "could not resolve config directory: path in $XDG_CONFIG_HOME is relative");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", "");
    EXPECT_EQ(userConfigDir().error().message, "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", dir.str());
    EXPECT_EQ(*resolveSettingsPath(), dir / ".config/orvane/chat.settings");
    // Nothing earlier in this test made the directory, so resolving the path created it.
    EXPECT_TRUE(std::filesystem::is_directory(dir / ".config/orvane"));
  }
}

TEST(OpenLogFile, PlacesModesAndAppending) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir / "cfg");
  // The modes expected below, 0644 for the file and 0755 for its directory, depend on the umask,
  // so it is fixed at 022.
  const mode_t mask = ::umask(022);

  auto log = openLogFile("");
  ASSERT_TRUE(log) << log.error().message;
  const std::string path = dir / "cfg/orvane/orvane-linuxapp.log";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "cfg/orvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(::write(log->get(), "one\n", 4), 4);

  auto again = openLogFile("");  // a second run appends
  ASSERT_TRUE(again);
  EXPECT_EQ(::write(again->get(), "two\n", 4), 4);
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "one\ntwo\n");

  makeRepo(dir, "proj");
  // Given a project root, the log goes into its linuxapp directory. makeRepo does not create that
  // one, so the call does.
  auto inRepo = openLogFile(dir / "proj");
  ASSERT_TRUE(inRepo);
  EXPECT_TRUE(std::filesystem::exists(dir / "proj/linuxapp/orvane-linuxapp.log"));

  dir.write("blocked");  // a file where the directory should be
  auto blocked = openLogFile(dir / "blocked");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            "could not prepare log directory " + (dir / "blocked/linuxapp") + ": not a directory");
  ::umask(mask);
}

}  // namespace
}  // namespace orvane
