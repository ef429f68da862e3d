/*
 * The choice between a hosted address and a local server is checked, along with the steps that
 * prepare the local one: finding a Python interpreter, picking a port and building the child's
 * environment. The interpreter comes from a bundled runtime under the given root if there is one,
 * otherwise from PATH. Each file layout is built in a temporary directory. Environment variables
 * and the working directory belong to the whole process, so the tests that change them put them
 * back.
 */
#include "upstream/upstream.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "core/fd.h"
#include "support/fixture_server.h"

namespace orvane {
namespace {

using orvane::testing::kExecutable;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::writeFile;
namespace fs = std::filesystem;

TEST(ShouldUseLocalDesktopServer, ReadsTheVariableAnewEachTime) {
  struct Case {
    // Without a value the variable is unset, which is a different case from an empty string,
    // though both mean hosted mode.
    std::optional<std::string> value;
    bool local;
  } cases[] = {
      {"1", true},         {"true", true}, {" TRUE \t", true}, {"Yes", true},    {"on", true},          {"Local", true},
      {"\nlocal\n", true}, {"0", false},   {"false", false},   {"no", false},    {"off", false},        {"y", false},
      {"enabled", false},  {"", false},    {"   ", false},     {"t rue", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Set and restored once per case within one process, so an answer remembered from an earlier
    // call would fail here.
    ScopedEnv env("QUORLEN_DESKTOP_LOCAL_SERVER", c.value);
    EXPECT_EQ(shouldUseLocalDesktopServer(), c.local) << (c.value ? *c.value : "<unset>");
  }
}

TEST(FileExists, FollowsLinksAndRejectsDirectories) {
  TempDir dir;
  writeFile(dir / "file", "x");
  fs::create_directory(dir / "dir");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  fs::create_symlink(dir / "dir", dir / "link-to-dir");
  // A symlink can be created without its target, which gives a link that exists while the file
  // behind it does not.
  fs::create_symlink(dir / "missing", dir / "dangling");
  struct Case {
    std::string name;
    bool exists;
  } cases[] = {{"file", true},         {"link-to-file", true}, {"dir", false},
               {"link-to-dir", false}, {"dangling", false},    {"missing", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(fileExists(dir / c.name), c.exists) << c.name;
  }
}

TEST(BundledPythonRuntimeRoot, NeedsAnInterpreterFileInBin) {
  struct Case {
    std::vector<std::string> files;  // under python-runtime/bin; a trailing "/" makes a directory
    bool found;
  } cases[] = {
      {{"python"}, true},
      {{"python3"}, true},
      {{"python", "python3"}, true},
      {{"python3/"}, false},
      {{"python/", "python3/"}, false},
      {{}, false},
      {{"python3.11"}, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    // Made even when the case lists no files, so that case tests a missing interpreter and not a
    // missing bin directory.
    fs::create_directories(root / "python-runtime/bin");
    for (const auto& f : c.files) {
      if (f.ends_with('/')) {
        fs::create_directories(root / ("python-runtime/bin/" + f));
      } else {
        writeFile(root / ("python-runtime/bin/" + f), "", kExecutable);
      }
    }
    // An empty result stands for no runtime. The root of the runtime is returned, not the
    // interpreter inside it, so python and python3 give the same answer.
    EXPECT_EQ(bundledPythonRuntimeRoot(root.path()), c.found ? root / "python-runtime" : "")
        << ::testing::PrintToString(c.files);
  }
}

// A root of nothing but spaces and tabs counts as empty, rather than being joined into a relative
// path.
TEST(BundledPythonRuntimeRoot, IsNoneForAnEmptyRoot) {
  EXPECT_EQ(bundledPythonRuntimeRoot(""), "");
  EXPECT_EQ(bundledPythonRuntimeRoot(" \t "), "");
}

// Inside the runtime python3 is taken before python. The runtime's root comes back with the path,
// while an interpreter found on PATH has an empty one.
TEST(FindPythonExecutable, PrefersTheProjectRuntime) {
  struct Case {
    std::vector<std::string> files;
    std::string chosen;
  } cases[] = {
      {{"python", "python3"}, "python3"},
      {{"python"}, "python"},
      {{"python3"}, "python3"},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& f : c.files) {
      writeFile(root / ("python-runtime/bin/" + f), "", kExecutable);
    }
    auto found = findPythonExecutable(root.path());
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->path, root / ("python-runtime/bin/" + c.chosen));
    EXPECT_EQ(found->runtimeRoot, root / "python-runtime");
  }
}

// A search-path layout: directories (relative to a temp dir) with the programs in them.
struct PathCase {
  std::string label;
  std::vector<std::string> executables;  // "dir/name"; a trailing "/" makes a directory
  std::vector<std::string> plainFiles;   // not executable
  std::string path;                      // "@" stands for the temp dir
  std::string expected;                  // "dir/name" or "" for not found
};

// The whole PATH is searched for python3 before python is considered: with a/python and b/python3
// on "@/a:@/b", the later directory wins. Between two python3 files the earlier directory wins.
// Empty and relative entries are skipped, although a shell would read an empty one as the current
// directory.
TEST(FindPythonExecutable, SearchesAbsolutePathEntriesOnly) {
  const PathCase cases[] = {
      {"python3 first", {"a/python", "b/python3"}, {}, "@/a:@/b", "b/python3"},
      {"python when no python3", {"a/python"}, {}, "@/a", "a/python"},
      {"first directory wins", {"a/python3", "b/python3"}, {}, "@/a:@/b", "a/python3"},
      {"relative entries skipped", {"rel/python3", "python3", "b/python3"}, {}, "rel::.:@/b", "b/python3"},
      {"only relative matches", {"rel/python3", "python3"}, {}, "rel::.", ""},
      {"directory named python3", {"a/python3/", "b/python"}, {}, "@/a:@/b", "b/python"},
      {"not executable", {"b/python"}, {"a/python3"}, "@/a:@/b", "b/python"},
      {"nothing at all", {}, {}, "@/a", ""},
      {"empty PATH", {"python3"}, {}, "", ""},
      {"unclean entry", {"a/python3"}, {}, "@//a/", "a/python3"},
  };
  // Kept so that each case can leave its temporary directory again before that directory is
  // removed.
  const auto oldCwd = fs::current_path();
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& e : c.executables) {
      if (e.ends_with('/')) {
        fs::create_directories(dir / e);
      } else {
        writeFile(dir / e, "#!/bin/sh\n", kExecutable);
      }
    }
    for (const auto& f : c.plainFiles) {
      writeFile(dir / f, "#!/bin/sh\n");
    }
    std::string path = c.path;
    // Each "@" is replaced in turn, so "@/a:@/b" gets the directory twice. The loop ends when no
    // "@" is left, which relies on the temporary path having none of its own.
    for (auto at = path.find('@'); at != std::string::npos; at = path.find('@')) {
      path.replace(at, 1, dir.path());
    }
    fs::current_path(dir.path());  // what relative entries would have found
    ScopedEnv env("PATH", path);
    // A root without a runtime, so the search has to go on to PATH.
    TempDir emptyRoot;
    auto found = findPythonExecutable(emptyRoot.path());
    // Restored before the assertions, because a failing ASSERT returns from the test at once and
    // would leave later tests in a deleted directory.
    fs::current_path(oldCwd);
    if (c.expected.empty()) {
      ASSERT_FALSE(found) << c.label << ": " << found->path;
      EXPECT_EQ(found.error().message, "python was not found on PATH and no bundled runtime was available");
    } else {
      ASSERT_TRUE(found) << c.label << ": " << found.error().message;
      EXPECT_EQ(found->path, dir / c.expected) << c.label;
      EXPECT_EQ(found->runtimeRoot, "") << c.label;
    }
  }
}

// A directory named python3 is no interpreter, so the bundled runtime is passed over as a whole
// and its root is not reported either.
TEST(FindPythonExecutable, UsesThePathWhenTheRuntimeHasOnlyADirectory) {
  TempDir root;
  fs::create_directories(root / "python-runtime/bin/python3");
  TempDir bin;
  writeFile(bin / "python3", "#!/bin/sh\n", kExecutable);
  ScopedEnv env("PATH", bin.path());
  auto found = findPythonExecutable(root.path());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->path, bin / "python3");
  EXPECT_EQ(found->runtimeRoot, "");
}

TEST(PickPort, GivesAPortThatCanBeBoundAgain) {
  auto port = pickPort();
  ASSERT_TRUE(port) << port.error().message;
  ASSERT_GT(*port, 0);
  ASSERT_LT(*port, 65536);
  // No address reuse option is set, so the bind below succeeds only if pickPort has let go of the
  // port it returned.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
}

// Inherited variables keep their order and ours follow. Names are matched in full, so
// QUORLEN_PORTX stays while QUORLEN_PORT is replaced. An inherited PYTHONHOME is dropped only when
// there is a runtime to put in its place; with an empty runtime it passes through.
TEST(ChildEnvironment, AppendsOurVariablesLastAndDropsInheritedOnes) {
  struct Case {
    std::vector<const char*> inherited;
    std::string runtime;
    std::vector<std::string> expected;
  } cases[] = {
      {{"HOME=/root", "QUORLEN_PORT=1", "PATH=/bin", "QUORLEN_HOST=0.0.0.0"},
       "",
       {"HOME=/root", "PATH=/bin", "QUORLEN_HOST=127.0.0.1", "QUORLEN_PORT=4242"}},
      {{"PYTHONHOME=/elsewhere", "A=1"},
       "",
       {"PYTHONHOME=/elsewhere", "A=1", "QUORLEN_HOST=127.0.0.1", "QUORLEN_PORT=4242"}},
      {{"PYTHONHOME=/elsewhere", "QUORLEN_PORTX=7", "A=b=c"},
       "/p/python-runtime",
       {"QUORLEN_PORTX=7", "A=b=c", "QUORLEN_HOST=127.0.0.1", "QUORLEN_PORT=4242", "PYTHONHOME=/p/python-runtime"}},
      {{}, "/r", {"QUORLEN_HOST=127.0.0.1", "QUORLEN_PORT=4242", "PYTHONHOME=/r"}},
  };
  for (auto& c : cases) {
    // The list is passed as a bare pointer without a length, in the form of environ, so a null
    // entry has to mark its end.
    c.inherited.push_back(nullptr);
    EXPECT_EQ(childEnvironment(c.inherited.data(), 4242, c.runtime), c.expected);
  }
}

TEST(ReadinessTiming, DefaultsToTheRealConstants) {
  using namespace std::chrono_literals;
  // These are checked when the test is compiled, the defaults of ReadinessTiming when it runs.
  // Changing a constant therefore means changing it here too.
  static_assert(kReadinessDeadline == 20s);
  static_assert(kProbeInterval == 250ms);
  static_assert(kProbeTimeout == 2s);
  static_assert(kStopPause == 200ms);
  const ReadinessTiming timing;
  EXPECT_EQ(timing.deadline, 20s);
  EXPECT_EQ(timing.tick, 250ms);
  EXPECT_EQ(timing.probeTimeout, 2s);
}

// The root does not exist and no server comes back, so hosted mode works without any local
// runtime. The callback supplies the address and is asked exactly once.
TEST(ResolveDesktopUpstream, HostedModeAsksForTheHostedAddressOnly) {
  ScopedEnv env("QUORLEN_DESKTOP_LOCAL_SERVER", "off");
  int calls = 0;
  auto hosted =
      resolveDesktopUpstream(shouldUseLocalDesktopServer(), "/no/such/root", -1, [&]() -> Result<std::string> {
        ++calls;
        return std::string("https://www.example.test");
      });
  ASSERT_TRUE(hosted) << hosted.error().message;
  EXPECT_EQ(hosted->url, "https://www.example.test");
  EXPECT_EQ(hosted->server, nullptr);
  EXPECT_EQ(calls, 1);

  // A failure of the callback is the failure of the whole call, with its message unchanged.
  auto broken = resolveDesktopUpstream(
      false, "", -1, []() -> Result<std::string> { return fail(makeError("invalid ORVANE_PUBLIC_BASE_URL")); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "invalid ORVANE_PUBLIC_BASE_URL");
}

}  // namespace
}  // namespace orvane
