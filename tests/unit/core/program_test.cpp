/*
 * Runs small shell scripts through runProgram and checks what comes back, then tests the ownership
 * rules for programs and the search through PATH. A script is written into a temporary directory
 * and started by its full path; its output, or an error naming the program, is the result
 * compared. Several scripts write a process ID to a file beside themselves so that the test can
 * check or end that process later. Time bounds are set far from the expected duration, so a run
 * that wrongly waits ends in an error instead of stalling the suite.
 */
#include "core/program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ios>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture_server.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// Writes an executable shell script.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  // The name may include a directory, as "safe/tool" does. The chmod that follows is not subject
  // to the umask, so the script ends up executable and writable by its owner alone.
  dir.write(name, "#!/bin/sh\n" + body);
  const std::string path = dir / name;
  ::chmod(path.c_str(), 0755);
  return path;
}

// Signal 0 delivers nothing and only checks the target. A refusal for lack of permission still
// means the process exists, so only ESRCH counts as gone. A process that has ended but was not
// reaped still exists here.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(RunProgram, FeedsStandardInputAndReturnsStandardOutputWhole) {
  const TempDir dir;
  const std::string cat = script(dir, "cat", "exec /bin/cat\n");
  // More than a pipe holds in both directions, so feeding and reading must interleave.
  std::string input(1 << 20, 'x');
  // Scattered letters make lost, repeated or swapped blocks visible, which a run of equal bytes
  // would hide. The letter follows from the position: at 997 it is 'a' + 997 % 26 = 'a' + 9, so
  // 'j'.
  for (std::size_t i = 0; i < input.size(); i += 997) {
    input[i] = static_cast<char>('a' + i % 26);
  }
  const auto out = runProgram(cat, {}, input);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, input);
}

TEST(RunProgram, PassesEachArgumentExactlyWithoutAShell) {
  const TempDir dir;
  // The brackets show where each argument begins and ends, so a split, merged or dropped one
  // changes the output, even one without characters.
  const std::string printer = script(dir, "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  const std::vector<std::string> args = {"a b", "$HOME", "; rm -rf /", "'q'", "", "*"};
  const auto out = runProgram(printer, args);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "[a b][$HOME][; rm -rf /]['q'][][*]");
}

TEST(RunProgram, InheritsEnvironmentAndWorkingDirectory) {
  const TempDir dir;
  const ScopedEnv env("ORVANE_PROGRAM_TEST", "inherited value");
  // /bin/pwd runs as a separate program, so it reports the directory handed down to it through the
  // shell.
  const std::string printer = script(dir, "env", "printf '%s|%s' \"$ORVANE_PROGRAM_TEST\" \"$(/bin/pwd)\"\n");
  const auto out = runProgram(printer, {});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "inherited value|" + std::filesystem::current_path().string());
}

TEST(RunProgram, HandsTheChildOnlyItsThreeStandardDescriptorsAndHidesStandardError) {
  const TempDir dir;
  const std::string lister = script(dir, "fds", "echo 'not shown' >&2\nexec /bin/ls /proc/self/fd\n");
  const auto out = runProgram(lister, {});
  ASSERT_TRUE(out) << out.error().message;
  // ls itself opens one more descriptor to list the directory.
  std::vector<std::string> fds;
  // Splits the listing into lines. Without a newline, substr takes all that is left and the rest
  // becomes empty, which ends the loop.
  for (std::string rest = *out; !rest.empty();) {
    const auto nl = rest.find('\n');
    fds.push_back(rest.substr(0, nl));
    rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
  }
  // A descriptor leaked from the test process would add a fifth line. The number of the one ls
  // opens is not checked.
  ASSERT_EQ(fds.size(), 4U) << *out;
  EXPECT_EQ(fds[0], "0");
  EXPECT_EQ(fds[1], "1");
  EXPECT_EQ(fds[2], "2");
  EXPECT_EQ(out->find("not shown"), std::string::npos);
}

TEST(RunProgram, ReportsFailuresNamingTheProgram) {
  const TempDir dir;
  // In the last row $$ is the shell's own process ID, so the script ends by a signal and has no
  // exit status. The second row shows that output printed before a failure does not turn it into a
  // success.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"exit 3\n", "failed: exit status 3"},
      {"echo out; exit 1\n", "failed: exit status 1"},
      {"kill -TERM $$\n", "failed: signal: terminated"},
  };
  for (const auto& c : cases) {
    const std::string program = script(dir, "fails", c.body);
    const auto out = runProgram(program, {});
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().message, program + " " + c.message) << c.body;
  }
  // A program that never started gets its own wording, and the system's error kind stays available
  // through is().
  const auto missing = runProgram(dir / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not start " + (dir / "missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST(RunProgram, SurvivesAChildThatEndsWithoutReadingItsInput) {
  const TempDir dir;
  const std::string quitter = script(dir, "quit", "exit 0\n");
  // Far more than a pipe buffers: writing it meets a closed pipe, which must not raise SIGPIPE.
  const auto out = runProgram(quitter, {}, std::string(4 << 20, 'p'));
  // The exit status decides: input the child never read does not make the run fail.
  EXPECT_TRUE(out) << out.error().message;
}

TEST(RunProgram, KillsAChildThatOutlivesTheBound) {
  const TempDir dir;
  // exec: the shell becomes the sleep, so the process killed is the one that hangs.
  const std::string hang = script(dir, "hang", "echo $$ > \"$0.pid\"\nexec /bin/sleep 600\n");
  const auto out = runProgram(hang, {}, {}, 500ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, hang + " did not finish within 500ms and was killed");
  // $0 is the script's full path, so the file sits beside it. exec keeps the process ID, so the
  // number written by the shell is also that of the sleep.
  const auto pid = std::stoi(testing::readFile(hang + ".pid"));
  EXPECT_FALSE(processExists(pid));  // killed and reaped, not left behind
}

TEST(RunProgram, DoesNotWaitForADescendantThatKeepsTheOutputOpen) {
  const TempDir dir;
  // The background sleep inherits standard output and keeps it open after the script ends.
  const std::string forker = script(dir, "forker", "/bin/sleep 600 &\necho $! > \"$0.pid\"\necho done\nexit 0\n");
  // Waiting for the end of the output would run into the 60 s bound, as the sleep holds it open
  // for 600 s, and the run would then fail.
  const auto out = runProgram(forker, {}, {}, 60s);
  // The sleep is ended before the assertions, because a failing ASSERT returns at once and would
  // leave it running.
  const auto pid = std::stoi(testing::readFile(forker + ".pid"));
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "done\n");
}

TEST(RunProgram, ChildrenStartedAtOnceDoNotHoldEachOthersPipes) {
  // A child that inherited another run's input pipe would keep that run from ever ending.
  const TempDir dir;
  const std::string cat = script(dir, "cat", "exec /bin/cat\n");
  std::atomic<int> echoed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // value_or turns a failed run into a mismatch, so it simply goes uncounted and the total
        // below falls short.
        echoed += runProgram(cat, {}, "ping", 60s).value_or("") == "ping" ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Six threads with five runs each.
  EXPECT_EQ(echoed.load(), 30);
}

TEST(RunProgram, StopsReadingAtTheOutputBoundAndKillsTheProgram) {
  const TempDir dir;
  const std::string printer = script(dir, "print", "exec /usr/bin/head -c \"$1\" /dev/zero\n");
  struct Case {
    std::string bytes;
    bool fits;
  } cases[] = {{"0", true}, {"65536", true}, {"65537", false}, {"268435456", false}};
  for (const auto& c : cases) {
    const std::vector<std::string> args = {c.bytes};
    // The bound is 64 << 10 = 65536 bytes and is inclusive: 65536 bytes fit and 65537 do not. The
    // 256 MiB row prints far beyond it.
    const auto out = runProgram(printer, args, {}, 60s, 64 << 10);
    if (c.fits) {
      ASSERT_TRUE(out) << c.bytes << ": " << out.error().message;
      EXPECT_EQ(out->size(), std::stoul(c.bytes));
    } else {
      ASSERT_FALSE(out) << c.bytes;
      EXPECT_EQ(out.error().message, printer + " printed more than 64 KiB and was killed");
      EXPECT_TRUE(out.error().is(std::errc::file_too_large));
    }
  }
}

// Problems are reported in a fixed order: owner first, then others, then group. So uid 1001 with
// 0777 names the owner, and 01777 names others although its group may write too. The sticky bit
// excuses nothing.
TEST(OwnershipProblem, RootOrTheMemberAloneMayChangeIt) {
  constexpr uid_t kMember = 1000;
  struct Case {
    uid_t owner;
    mode_t mode;
    std::string problem;
  } cases[] = {
      {0, 0755, ""},
      {kMember, 0700, ""},
      {kMember, 0555, ""},
      {0, 01755, ""},
      {1001, 0755, "owned by another user (uid 1001)"},
      {1001, 0777, "owned by another user (uid 1001)"},
      {kMember, 0757, "writable by others"},
      {0, 01777, "writable by others"},  // /tmp: anyone can put a file there
      {0, 0775, "writable by its group"},
      {kMember, 0620, "writable by its group"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ownershipProblem(c.owner, c.mode, kMember), c.problem) << c.owner << " " << std::oct << c.mode;
  }
  EXPECT_EQ(ownershipProblem(0, 0755, 0), "");
  // The accepted owners are root and the given user. When that user is root, a file of uid 1000
  // belongs to someone else.
  EXPECT_EQ(ownershipProblem(kMember, 0755, 0), "owned by another user (uid 1000)");
}

TEST(UntrustedProgramReason, ChecksTheProgramItsDirectoryAndWhereALinkLeads) {
  const TempDir dir;
  // The files made here normally belong to the effective user, so that ID has to be passed for
  // them to count as the member's own.
  const uid_t me = ::geteuid();
  const std::string safe = script(dir, "safe/tool", "");
  const std::string open = script(dir, "open/tool", "");
  ::chmod((dir / "safe").c_str(), 0755);
  ::chmod((dir / "open").c_str(), 0777);
  std::filesystem::create_directories(dir / "links");
  ::chmod((dir / "links").c_str(), 0755);
  std::filesystem::create_symlink(open, dir / "links/to-open");
  std::filesystem::create_symlink(safe, dir / "links/to-safe");
  std::filesystem::create_symlink(dir / "gone", dir / "links/dangling");
  EXPECT_EQ(untrustedProgramReason(safe, me), "");
  EXPECT_EQ(untrustedProgramReason(dir / "links/to-safe", me), "");
  // The tool itself has mode 0755; its directory alone is the reason, since whoever may write
  // there can swap the file.
  EXPECT_EQ(untrustedProgramReason(open, me), "the directory " + (dir / "open") + " is writable by others");
  // The message names the directory the link leads to, not the one that holds the link.
  EXPECT_EQ(untrustedProgramReason(dir / "links/to-open", me),
            "the directory " + (dir / "open") + " is writable by others");
  EXPECT_EQ(untrustedProgramReason(dir / "links/dangling", me),
            (dir / "links/dangling") + " cannot be checked: no such file or directory");
  ::chmod(safe.c_str(), 0775);
  // This check comes last because the new mode would spoil the earlier ones that expect no problem
  // with this file.
  EXPECT_EQ(untrustedProgramReason(safe, me), safe + " is writable by its group");
}

TEST(LookPath, FindsTheFirstExecutableInAnAbsoluteEntry) {
  const TempDir dir;
  dir.write("a/tool", "");  // not executable
  script(dir, "b/tool", "");
  script(dir, "c/tool", "");
  // Directories usually carry execute bits, so testing that permission alone would take this one
  // for a program.
  std::filesystem::create_directories(dir / "d/tool");  // a directory
  const std::string b = dir / "b/tool";
  struct Case {
    std::optional<std::string> path;
    std::string found;
  } cases[] = {
      {dir / "a" + ":" + dir / "b" + ":" + dir / "c", b},
      {dir / "d" + "::relative:" + dir / "b", b},
      {dir / "a", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The variable is set anew for each row and restored at its end; nullopt removes PATH
    // altogether.
    const ScopedEnv path("PATH", c.path);
    EXPECT_EQ(lookPath("tool"), c.found) << c.path.value_or("(unset)");
  }
  const ScopedEnv path("PATH", dir / "b");
  EXPECT_EQ(lookPath("b/tool"), "");  // a name with a slash is not searched
  EXPECT_EQ(lookPath(""), "");
}

}  // namespace
}  // namespace orvane
