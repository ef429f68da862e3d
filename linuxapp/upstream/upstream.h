// Where the proxy forwards to: the hosted site, or in developer mode the project's own Python
// server, started on a free loopback port with its output in our log and awaited until it
// answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "upstream/child_process.h"

namespace orvane {

// The upstream address (absolute, no trailing slash) and, in developer mode, the child server
// with its exit-result queue (server->exitResults); `server` is null in hosted mode.
struct DesktopUpstream {
  std::string url;
  std::shared_ptr<LocalServer> server;
};

// The interpreter for the local server; `runtimeRoot` is set when it comes from the project's
// own python-runtime directory.
struct PythonInterpreter {
  std::string path;
  std::string runtimeRoot;
};

inline constexpr std::chrono::milliseconds kReadinessDeadline{20000};
inline constexpr std::chrono::milliseconds kProbeInterval{250};
inline constexpr std::chrono::milliseconds kProbeTimeout{2000};
inline constexpr int kPortAttempts = 3;

// How long the readiness wait lasts, how often it probes and how long one probe may take.
struct ReadinessTiming {
  std::chrono::milliseconds deadline = kReadinessDeadline;
  std::chrono::milliseconds tick = kProbeInterval;
  std::chrono::milliseconds probeTimeout = kProbeTimeout;
};

// True when QUORLEN_DESKTOP_LOCAL_SERVER, trimmed and lower-cased, is 1, true, yes, on or local.
// Read anew at every call: start-up calls it once and hands the answer to every part.
bool shouldUseLocalDesktopServer();

// Hosted mode: `hostedURL()` (the main community's hosted address) and no server; the project
// root and the log are not used. Developer mode: startLocalServer.
Result<DesktopUpstream> resolveDesktopUpstream(bool developerMode, std::string_view repoRoot, int logFd,
                                               const std::function<Result<std::string>()>& hostedURL,
                                               const ReadinessTiming& timing = {});

// Starts `<python> <repoRoot>/app.py` in the project root on a free port, with standard output
// and standard error appended to `logFd`, and waits until it answers. On success the child is
// running and has answered a probe; on a failed wait it has been stopped again.
// The child binds the port itself, so another program may take it first: a child that ends
// during start-up while its port is held elsewhere is started again on a new port, at most
// kPortAttempts times in all.
Result<DesktopUpstream> startLocalServer(std::string_view repoRoot, int logFd, const ReadinessTiming& timing = {});

// The project runtime's interpreter (bin/python3, then bin/python), else python3 or python on
// PATH (absolute entries only).
Result<PythonInterpreter> findPythonExecutable(std::string_view repoRoot);

// <repoRoot>/python-runtime when its bin/python or bin/python3 exists; else "".
std::string bundledPythonRuntimeRoot(std::string_view repoRoot);

// True when something that is not a directory exists at `path` (symbolic links followed).
bool fileExists(const std::string& path);

// A loopback port that was free a moment ago (the listener is closed again before returning).
Result<int> pickPort();

// The child's environment: `inherited` with any QUORLEN_HOST, QUORLEN_PORT and (with a runtime)
// PYTHONHOME entries removed, then "QUORLEN_HOST=127.0.0.1", "QUORLEN_PORT=<port>" and
// "PYTHONHOME=<runtimeRoot>" when `runtimeRoot` is not empty.
std::vector<std::string> childEnvironment(const char* const* inherited, int port, std::string_view runtimeRoot);

// Probes `url` every tick until an answer from 200 to 499, the child's exit result, or the
// deadline, whichever comes first.
Status waitForServer(std::string_view url, ExitResultQueue& exitResults, const ReadinessTiming& timing = {});

}  // namespace orvane
