/*
 * Launches real child servers from throwaway project directories and checks how they are started,
 * awaited, started again on another port and stopped. A Project holds the fixture server, the
 * fixture.json that steers it and, unless told otherwise, a fake interpreter that notes its
 * arguments and environment before turning into the real Python. The child reports back through
 * files in that directory, so the tests can compare what the start returned with what the child
 * saw. A started handle has to reach project.server, through start() or by hand, or the destructor
 * cannot stop the child when an assertion ends a test early.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "upstream/upstream.h"

extern "C" {
#include <sys/pidfd.h>
}

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/fixture_server.h"

namespace orvane {
namespace {

using orvane::testing::eventually;
using orvane::testing::fixturePath;
using orvane::testing::kExecutable;
using orvane::testing::processExists;
using orvane::testing::readFile;
using orvane::testing::realPython;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::writeFile;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A stand-in interpreter: records its arguments and environment, then runs the real one.
std::string interpreterScript(const std::string& recordDir) {
  // The final exec keeps the process id, so the pid the server records is the one that was
  // spawned. PYTHONHOME is dropped first because it may name the project's fake runtime, which
  // holds no Python library. /bin/cat is spelled out since one test cuts PATH down to a single
  // directory without it.
  return fmt::format(
      "#!/bin/sh\n"
      "printf '%s\\0' \"$0\" \"$@\" > '{0}/args.bin'\n"
      "/bin/cat /proc/$$/environ > '{0}/environ.bin'\n"
      "unset PYTHONHOME\n"
      "exec '{1}' \"$@\"\n",
      recordDir, realPython());
}

// Each piece must end in a NUL: "a\0b\0" gives {"a", "b"}, while bytes after the last NUL are
// dropped and empty input gives an empty list.
std::vector<std::string> splitNul(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(data.substr(start, end - start));
  }
  return out;
}

// A project root whose app.py is the fixture server, told what to do by fixture.json.
struct Project {
  explicit Project(nlohmann::json config, bool withRuntime = true) {
    fs::copy_file(fixturePath("http_fixture.py"), root / "app.py");
    // The child is told where to write its record, so this must be set before the config is dumped
    // to fixture.json.
    config["record"] = root / "record.json";
    writeFile(root / "fixture.json", config.dump());
    if (withRuntime) {
      writeFile(root / "python-runtime/bin/python", interpreterScript(root.path()), kExecutable);
    }
    // Opened close-on-exec, so the child gets the log only as its stdout and stderr. The line
    // written below lets a test prove that the child's output is appended.
    logFd = ::open((root / "orvane-linuxapp.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_GE(logFd, 0);
    EXPECT_EQ(::write(logFd, "before\n", 7), 7);
  }
  // The body runs before the members are destroyed, so the child is stopped while its project
  // directory still exists. A zero pause keeps the clean-up quick, as nobody checks here how the
  // child ends.
  ~Project() {
    if (server) {  // a test that failed half-way still leaves no child behind
      stopProcess(server, 0ms);
    }
    ::close(logFd);
  }

  // startLocalServer on this project; the child is kept for the clean-up.
  Result<DesktopUpstream> start(const ReadinessTiming& timing = {}) {
    // A failed start leaves server untouched, and a second successful one would replace the
    // handle, so the clean-up covers one running child per project.
    auto started = startLocalServer(root.path(), logFd, timing);
    if (started) {
      server = started->server;
    }
    return started;
  }
  // A copy would close the same log descriptor twice and stop the same child twice.
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  // What the child recorded about itself, once it has.
  nlohmann::json record() const {
    // The child writes its record in its own time, so its appearance is polled for. If it never
    // comes, the test is marked failed and an empty object is returned instead of parsing a file
    // that is not there.
    if (!eventually([&] { return fs::exists(root / "record.json"); })) {
      ADD_FAILURE() << "the child never recorded itself";
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(readFile(root / "record.json"));
  }

  TempDir root;
  int logFd = -1;
  std::shared_ptr<LocalServer> server;
};

// Stops the child and hands back how it ended.
std::string stopAndCollect(const std::shared_ptr<LocalServer>& server) {
  stopProcess(server);
  // Two layers come back: an empty outer value means no exit was reported within 10 seconds, and
  // the inner one is an error when the child ended by a signal or with a non-zero status. Only a
  // plain zero exit gives "ok".
  auto exit = server->exitResults->takeUntil(Clock::now() + 10s);
  if (!exit) {
    return "<no exit result>";
  }
  return *exit ? "ok" : exit->error().message;
}

// How many times the project's server was started, by the line each start writes to the log.
int timesStarted(const Project& project) {
  const std::string log = readFile(project.root / "orvane-linuxapp.log");
  int count = 0;
  for (auto at = log.find("fixture output to stdout"); at != std::string::npos;
       at = log.find("fixture output to stdout", at + 1)) {
    ++count;
  }
  return count;
}

// Splits at any run of whitespace, newlines included, so it reads one entry per line as well as
// several on a line; empty text gives an empty list.
std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// How a stopped child ends: by the interrupt, or by the kill when it took longer than the
// pause to go (a busy machine); StopProcess.InterruptsFirst pins the order down.
::testing::Matcher<std::string> Stopped() { return ::testing::AnyOf("signal: interrupt", "signal: killed"); }

TEST(StartLocalServer, ReadyOnAnyAnswerBelow500) {
  // 499 is the highest status that still counts as ready. Each inner pair starts with a string,
  // which makes the JSON library build an object, here {"status": 499}, and not an array.
  const nlohmann::json cases[] = {
      {{"status", 200}},
      {{"status", 404}},
      {{"status", 401}},
      {{"status", 499}},
      {{"redirect_to_ok", true}, {"status", 503}},
  };
  for (const auto& config : cases) {
    Project project(config);
    auto started = project.start();
    ASSERT_TRUE(started) << config.dump() << ": " << started.error().message;
    ASSERT_NE(started->server, nullptr);
    const auto record = project.record();
    // The port comes from the child's own environment, so a match shows that the returned address
    // and the one handed to the child are the same.
    EXPECT_EQ(started->url, "http://127.0.0.1:" + record["env"]["QUORLEN_PORT"].get<std::string>());
    EXPECT_EQ(started->server->pid, record["pid"].get<int>());
    EXPECT_THAT(stopAndCollect(started->server), Stopped()) << config.dump();
  }
}

TEST(StartLocalServer, RunsTheProjectRuntimeWithItsCommandStreamsAndEnvironment) {
  Project project(nlohmann::json{{"status", 200}});
  // Misleading values in the test's own environment: the start has to replace both, or the child
  // would listen on the wrong address and port.
  ScopedEnv port("QUORLEN_PORT", "1");
  ScopedEnv host("QUORLEN_HOST", "0.0.0.0");
  const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the child
  auto started = project.start();
  ::close(stray);
  ASSERT_TRUE(started) << started.error().message;
  const std::string root = project.root.path();
  const std::string runtime = root + "/python-runtime";

  EXPECT_THAT(splitNul(readFile(root + "/args.bin")),
              ::testing::ElementsAre(runtime + "/bin/python", root + "/app.py"));

  // The environment is read in the order the child received it, so the last three entries are the
  // ones the start added after the inherited ones.
  const auto env = splitNul(readFile(root + "/environ.bin"));
  ASSERT_GE(env.size(), 3u);
  const std::string chosenPort = started->url.substr(started->url.rfind(':') + 1);
  EXPECT_EQ(env[env.size() - 3], "QUORLEN_HOST=127.0.0.1");
  EXPECT_EQ(env[env.size() - 2], "QUORLEN_PORT=" + chosenPort);
  EXPECT_EQ(env.back(), "PYTHONHOME=" + runtime);
  // A count of one shows that the inherited QUORLEN_PORT=1 was removed. With two entries for one
  // name, which one wins would depend on the reader.
  EXPECT_EQ(std::ranges::count_if(env, [](const std::string& e) { return e.starts_with("QUORLEN_PORT="); }), 1);
  EXPECT_NE(std::ranges::find(env, "PATH=" + std::string(std::getenv("PATH"))), env.end());

  const auto record = project.record();
  EXPECT_EQ(record["env"]["QUORLEN_PORT"], chosenPort);
  EXPECT_EQ(record["env"]["QUORLEN_HOST"], "127.0.0.1");
  // The working directory a process reports has its symbolic links resolved, so the expected path
  // is resolved too; the temporary directory may lie behind a link.
  EXPECT_EQ(fs::path(record["cwd"].get<std::string>()), fs::canonical(root));
  const auto& fds = record["fds"];
  const std::string log = fs::canonical(root + "/orvane-linuxapp.log").string();
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_EQ(fds["1"], log);
  EXPECT_EQ(fds["2"], log);
  // Anything beyond the three standard streams is a leak, be it the stray descriptor above or the
  // original log descriptor.
  for (const auto& [fd, target] : fds.items()) {
    EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2") << "inherited descriptor " << fd << " -> " << target;
  }

  EXPECT_THAT(stopAndCollect(started->server), Stopped());
  const std::string text = readFile(root + "/orvane-linuxapp.log");
  EXPECT_TRUE(text.starts_with("before\n")) << text;  // appended, not overwritten
  EXPECT_THAT(text, HasSubstr("fixture output to stdout\n"));
  EXPECT_THAT(text, HasSubstr("fixture output to stderr\n"));
}

TEST(StartLocalServer, UsesThePathWhenTheRuntimeHoldsNoInterpreterFile) {
  Project project(nlohmann::json{{"status", 200}}, /*withRuntime=*/false);
  fs::create_directories(project.root / "python-runtime/bin/python3");  // a directory, passed over
  TempDir bin;
  writeFile(bin / "python3", interpreterScript(project.root.path()), kExecutable);
  ScopedEnv path("PATH", bin.path());
  // Cleared in the test's own environment, so that a PYTHONHOME found in the child could only have
  // been added by the start. Without a bundled runtime there must be none, which leaves
  // QUORLEN_PORT as the last entry.
  ScopedEnv home("PYTHONHOME", std::nullopt);
  auto started = project.start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_THAT(splitNul(readFile(project.root / "args.bin")),
              ::testing::ElementsAre(bin / "python3", project.root / "app.py"));
  const auto env = splitNul(readFile(project.root / "environ.bin"));
  ASSERT_FALSE(env.empty());
  EXPECT_TRUE(env.back().starts_with("QUORLEN_PORT=")) << env.back();
  EXPECT_EQ(std::ranges::count_if(env, [](const std::string& e) { return e.starts_with("PYTHONHOME="); }), 0);
  EXPECT_THAT(stopAndCollect(started->server), Stopped());
}

TEST(StartLocalServer, ARelativeRootIsTakenFromTheWorkingDirectory) {
  Project project(nlohmann::json{{"status", 204}});
  const auto oldCwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the call and
  // before any assertion can leave the test. The child's directory is unaffected by the change
  // back.
  fs::current_path(fs::path(project.root.path()).parent_path());
  auto started = startLocalServer(fs::path(project.root.path()).filename().string(), project.logFd);
  fs::current_path(oldCwd);
  ASSERT_TRUE(started) << started.error().message;
  // The start went round Project::start, so the handle is passed over by hand for the destructor.
  project.server = started->server;
  EXPECT_EQ(fs::path(project.record()["cwd"].get<std::string>()), fs::canonical(project.root.path()));
  // Entry 0 is the interpreter and entry 1 the script. The script path must be absolute although
  // the root was given as a bare directory name.
  EXPECT_EQ(splitNul(readFile(project.root / "args.bin")).at(1), project.root / "app.py");
  EXPECT_THAT(stopAndCollect(started->server), Stopped());
}

TEST(StartLocalServer, AServerThatNeverBecomesReadyTimesOutAndIsStopped) {
  // Long enough for the child to start and record itself even on a loaded machine.
  constexpr ReadinessTiming kTiming{.deadline = 4000ms, .tick = 100ms, .probeTimeout = 500ms};
  const nlohmann::json cases[] = {{{"status", 503}}, {{"bind", false}}};
  for (const auto& config : cases) {
    Project project(config);
    const auto start = Clock::now();
    auto started = project.start(kTiming);
    ASSERT_FALSE(started) << config.dump();
    // The lower bound shows that the wait used its full deadline and did not give up at the first
    // bad or missing answer.
    EXPECT_GE(Clock::now() - start, kTiming.deadline);
    const auto record = project.record();
    EXPECT_EQ(started.error().message,
              "timed out waiting for Orvane at http://127.0.0.1:" + record["env"]["QUORLEN_PORT"].get<std::string>());
    // A failed start returns no handle, so the child is followed by the pid it recorded itself.
    // The check polls because the process may take a moment to disappear.
    const pid_t pid = record["pid"].get<int>();
    EXPECT_TRUE(eventually([pid] { return !processExists(pid); })) << config.dump();
  }
}

TEST(StartLocalServer, AnExitDuringStartupEndsTheWaitAtOnce) {
  struct Case {
    int code;
    std::string message;
  } cases[] = {
      {2, "the Orvane server exited during startup: exit status 2"},
      {0, "the Orvane server exited before it became ready"},
  };
  for (const auto& c : cases) {
    Project project({{"exit_after", 1.0}, {"exit_code", c.code}});
    const auto start = Clock::now();
    auto started = project.start();  // the real 20 s deadline
    ASSERT_FALSE(started);
    // The child exits after about 1 second and the deadline is 20, so a 10 second limit tells the
    // two apart with room for a slow machine.
    EXPECT_LT(Clock::now() - start, 10s) << "waited for the deadline instead of the exit";
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_EQ(timesStarted(project), 1) << "its port was free, so the exit was its own";
    // An exit with status 0 is no error in itself, so only the non-zero case has a cause to look
    // at.
    if (c.code != 0) {
      ASSERT_NE(started.error().cause, nullptr);
      EXPECT_EQ(started.error().cause->message, "exit status 2");
    }
  }
}

// Another program took the port between the pick and the child's bind, `lose` times running;
// the server is started again on a new port, three times in all.
TEST(StartLocalServer, StartsAgainOnANewPortWhenAnotherProgramTookIt) {
  for (const int lose : {1, kPortAttempts}) {
    Project project({{"status", 200}, {"lose_port_times", lose}});
    auto started = project.start();
    // The port holders are separate processes that Project does not know of, so they are killed
    // before the first assertion that could end the test.
    for (const auto& pid : splitWords(readFile(project.root / "port-holders.txt"))) {
      ::kill(std::stoi(pid), SIGKILL);
    }
    const auto lost = splitWords(readFile(project.root / "lost-ports.txt"));
    ASSERT_EQ(lost.size(), static_cast<std::size_t>(lose));
    const std::string log = readFile(project.root / "orvane-linuxapp.log");
    // The message is logged only when another attempt follows. With three attempts, one loss gives
    // one message, and three losses give two, because the third ends the start with an error.
    for (std::size_t i = 0; i + 1 < kPortAttempts && i < lost.size(); ++i) {
      EXPECT_THAT(log, HasSubstr("port " + lost[i] +
                                 " was taken before the Orvane server could listen on it; "
                                 "trying another"));
    }
    if (lose == kPortAttempts) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message, "the Orvane server exited during startup: exit status 1");
      EXPECT_EQ(timesStarted(project), kPortAttempts);
      continue;
    }
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->url, "http://127.0.0.1:" + project.record()["env"]["QUORLEN_PORT"].get<std::string>());
    EXPECT_NE(started->url, "http://127.0.0.1:" + lost[0]);
    // One lost port means two starts: the one that lost it and the one that became ready.
    EXPECT_EQ(timesStarted(project), 2);
  }
}

TEST(StartLocalServer, ReportsWhatKeptItFromStarting) {
  {  // an interpreter that cannot be executed
    Project project(nlohmann::json{{"status", 200}});
    // The file is still there, so it is chosen as the interpreter and the failure comes from
    // executing it; the search does not move on to PATH.
    fs::permissions(project.root / "python-runtime/bin/python", fs::perms::owner_read | fs::perms::owner_write);
    auto started = project.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "could not start the Orvane Python server: permission denied");
    EXPECT_TRUE(started.error().is(std::errc::permission_denied));
  }
  {  // a project root that is not there
    TempDir bin;
    // An interpreter that can be found and run, so the missing project root is left as the only
    // reason for the failure.
    writeFile(bin / "python3", "#!/bin/sh\n", kExecutable);
    ScopedEnv path("PATH", bin.path());
    TempDir parent;
    auto started = startLocalServer(parent / "missing", -1);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "could not start the Orvane Python server: no such file or directory");
  }
  {  // no interpreter anywhere
    TempDir root;
    TempDir emptyBin;
    ScopedEnv path("PATH", emptyBin.path());
    auto started = startLocalServer(root.path(), -1);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "python was not found on PATH and no bundled runtime was available");
  }
}

TEST(ResolveDesktopUpstream, DeveloperModeStartsTheLocalServer) {
  Project project(nlohmann::json{{"status", 302}});
  // The padding and capitals are deliberate: the setting has to be recognised whatever its case
  // and surrounding spaces.
  ScopedEnv mode("QUORLEN_DESKTOP_LOCAL_SERVER", " TRUE ");
  bool askedHosted = false;
  auto upstream = resolveDesktopUpstream(shouldUseLocalDesktopServer(), project.root.path(), project.logFd,
                                         [&]() -> Result<std::string> {
                                           // Set only if the hosted address is asked for, which
                                           // must not happen once the local server has been
                                           // chosen.
                                           askedHosted = true;
                                           return std::string("https://www.example.test");
                                         });
  ASSERT_TRUE(upstream) << upstream.error().message;
  project.server = upstream->server;
  EXPECT_FALSE(askedHosted);
  ASSERT_NE(upstream->server, nullptr);
  EXPECT_TRUE(std::regex_match(upstream->url, std::regex(R"(http://127\.0\.0\.1:\d+)"))) << upstream->url;
  EXPECT_THAT(stopAndCollect(upstream->server), Stopped());
}

TEST(StopProcess, InterruptsFirst) {
  Project project(nlohmann::json{{"status", 200}});
  auto started = project.start();
  ASSERT_TRUE(started) << started.error().message;
  // A pause far longer than the child needs to go: only the interrupt can have ended it.
  stopProcess(started->server, 3s);
  auto exit = started->server->exitResults->takeUntil(Clock::now() + 10s);
  ASSERT_TRUE(exit);
  ASSERT_FALSE(*exit);
  EXPECT_EQ(exit->error().message, "signal: interrupt");
}

TEST(StopProcess, KillsAChildThatIgnoresInterrupt) {
  Project project(nlohmann::json{{"status", 200}, {"ignore_sigint", true}});
  auto started = project.start();
  ASSERT_TRUE(started) << started.error().message;
  const auto start = Clock::now();
  stopProcess(started->server);
  // The kill may come only after the full pause, so a shorter time would mean the child was not
  // given its chance to leave.
  EXPECT_GE(Clock::now() - start, kStopPause);
  auto exit = started->server->exitResults->takeUntil(Clock::now() + 10s);
  ASSERT_TRUE(exit);
  ASSERT_FALSE(*exit);
  EXPECT_EQ(exit->error().message, "signal: killed");
}

TEST(StopProcess, PausesButSendsNothingToACollectedChild) {
  ChildCommand command{.program = "/bin/sh", .args = {"sh", "-c", "exit 3"}, .dir = "", .env = {}, .outputFd = -1};
  auto child = startChild(command);
  ASSERT_TRUE(child) << child.error().message;
  // The exit result is taken before the stop, so the child is known to be gone and collected by
  // the time stopProcess sees it. The pause is still kept, as the timing below checks.
  auto exit = (*child)->exitResults->takeUntil(Clock::now() + 10s);
  ASSERT_TRUE(exit);
  ASSERT_FALSE(*exit);
  EXPECT_EQ(exit->error().message, "exit status 3");
  EXPECT_TRUE((*child)->collected.load());
  const auto start = Clock::now();
  stopProcess(*child);
  EXPECT_GE(Clock::now() - start, kStopPause);
}

// A process of the test's own, with SIGINT blocked so that a sent SIGINT stays visible as pending.
pid_t spawnSleeperWithInterruptBlocked() {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  posix_spawnattr_setsigmask(&attr, &mask);
  // The mask takes effect only with this flag, and it survives the exec, so sleep runs with SIGINT
  // blocked. SIGKILL cannot be blocked, and SIGTERM is left open for the test to use.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// The leading newline ties the key to the start of a line, so the very first line of the file
// cannot be found. In "Name:\tx\nPid:\t7\n" the key "Pid" matches at 7 and the next newline is at
// 14, so 14 - 7 - 1 = 6 characters, "Pid:\t7", are returned.
std::string statusLine(pid_t pid, const std::string& key) {
  const std::string status = readFile(fmt::format("/proc/{}/status", pid));
  const auto at = status.find("\n" + key + ":");
  return at == std::string::npos ? "" : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

TEST(StopProcess, NeverSignalsOnceTheExitHasBeenCollected) {
  // A handle that says "collected" while its pidfd still names a live process: a stop must not
  // touch it. The same handle not yet collected is interrupted and killed.
  for (const bool collected : {true, false}) {
    const pid_t pid = spawnSleeperWithInterruptBlocked();
    ASSERT_GT(pid, 0);
    // Built by hand, with nothing waiting on the process in the background, so the flag alone
    // decides what the stop does and the test must call waitpid itself.
    auto handle = std::make_shared<LocalServer>();
    handle->pid = pid;
    handle->pidfd.reset(::pidfd_open(pid, 0));
    ASSERT_TRUE(handle->pidfd);
    handle->collected = collected;
    stopProcess(handle, 0ms);
    if (collected) {
      // SIGINT is blocked, so a sent one would still be pending; SIGKILL would have won over
      // the SIGTERM that ends the process now.
      EXPECT_EQ(statusLine(pid, "ShdPnd"), "ShdPnd:\t0000000000000000");
      // ShdPnd holds signals sent to the whole process and SigPnd those sent to one thread, so
      // both are checked. Signal n is bit n - 1 of the mask: a pending SIGINT, number 2, would
      // show as a final digit of 2.
      EXPECT_EQ(statusLine(pid, "SigPnd"), "SigPnd:\t0000000000000000");
      ::kill(pid, SIGTERM);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    // With SIGINT blocked, the uncollected process can only have been ended by the kill that
    // follows the zero pause.
    EXPECT_EQ(WTERMSIG(status), collected ? SIGTERM : SIGKILL);
  }
}

}  // namespace
}  // namespace orvane
