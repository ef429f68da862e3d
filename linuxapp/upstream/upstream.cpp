/*
 * Finds the address the proxy forwards to, either by asking for the hosted URL or by starting a
 * local Python server. The local path picks a free port, finds an interpreter, builds the child's
 * environment, starts the child and polls it over HTTP until it answers. While polling, it also
 * watches the queue into which the child's waiter thread posts the exit result, so an early exit
 * ends the wait at once. If the child ended while something else held its port, the whole start is
 * repeated on a new port, up to a fixed number of attempts.
 */
#include "upstream/upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/fd.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/program.h"
#include "core/text.h"
#include "net/http_client.h"

extern char** environ;

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// The child changes into the project root before it runs, so a relative root would make the
// interpreter's and the script's paths point elsewhere: anchor it to our working directory.
std::string absoluteRoot(std::string_view repoRoot) {
  // A blank root is returned as it is, because bundledPythonRuntimeRoot tests for blank to skip
  // the bundled runtime, and an absolute path would no longer look blank. If the path cannot be
  // made absolute, the given one is used.
  if (trimSpace(repoRoot).empty() || repoRoot.front() == '/') {
    return std::string(repoRoot);
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(std::filesystem::path(repoRoot), ec);
  return ec ? std::string(repoRoot) : cleanPath(absolute.string());
}

// True when another socket holds `port` on the loopback address: a bind that leaves room for
// connections still closing there is refused.
bool portHeldElsewhere(int port) {
  // SO_REUSEADDR is what lets the bind succeed over connections that are still closing. The probe
  // never listens, and its socket is closed on return.
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (!probe || ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Failures other than EADDRINUSE, like a probe socket that could not be set up, count as "not
  // held", so they do not cause another attempt.
  return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
}

// One start of the server on `port`. `portLost` is set when the child ended during start-up
// while another program held its port: it lost the race for the port rather than failing on
// its own.
Result<DesktopUpstream> startLocalServerOn(int port, std::string_view repoRoot, int logFd,
                                           const ReadinessTiming& timing, bool& portLost) {
  std::string url = fmt::format("http://127.0.0.1:{}", port);
  const std::string root = absoluteRoot(repoRoot);
  auto python = findPythonExecutable(root);
  if (!python) {
    return fail(python.error());
  }

  ChildCommand command;
  command.program = python->path;
  command.args = {python->path, joinPath({root, "app.py"})};
  command.dir = root;
  command.env = childEnvironment(environ, port, python->runtimeRoot);
  command.outputFd = logFd;
  auto server = startChild(command);
  if (!server) {
    return fail(wrap(server.error(), "could not start the Orvane Python server"));
  }
  if (auto ready = waitForServer(url, *(*server)->exitResults, timing); !ready) {
    // Read before stopProcess, whose signals would end the child and let the waiter set the flag,
    // making a plain timeout look like an early exit. The waiter sets `collected` before it posts,
    // so when the wait failed on an exit result the flag is already true.
    const bool endedDuringStartup = (*server)->collected.load();
    stopProcess(*server);
    // By now an early-ended child has been reaped and no longer holds the port itself, so a
    // refused bind points to another socket.
    portLost = endedDuringStartup && portHeldElsewhere(port);
    return fail(ready.error());
  }
  return DesktopUpstream{std::move(url), std::move(*server)};
}

}  // namespace

bool shouldUseLocalDesktopServer() {
  const char* raw = std::getenv("QUORLEN_DESKTOP_LOCAL_SERVER");
  if (raw == nullptr) {
    return false;
  }
  const std::string value = asciiLower(trimSpace(raw));
  return value == "1" || value == "true" || value == "yes" || value == "on" || value == "local";
}

Result<DesktopUpstream> resolveDesktopUpstream(bool developerMode, std::string_view repoRoot, int logFd,
                                               const std::function<Result<std::string>()>& hostedURL,
                                               const ReadinessTiming& timing) {
  // hostedURL is called in this branch alone, so developer mode can start without a hosted
  // address.
  if (!developerMode) {
    auto url = hostedURL();
    if (!url) {
      return fail(url.error());
    }
    return DesktopUpstream{std::move(*url), nullptr};
  }
  return startLocalServer(repoRoot, logFd, timing);
}

Result<DesktopUpstream> startLocalServer(std::string_view repoRoot, int logFd, const ReadinessTiming& timing) {
  for (int attempt = 1;; ++attempt) {
    auto port = pickPort();
    if (!port) {
      return fail(port.error());
    }
    bool portLost = false;
    auto started = startLocalServerOn(*port, repoRoot, logFd, timing, portLost);
    // The loop ends through its returns. A success, or a failure not caused by the port, comes
    // back at once; on the last attempt a lost port is returned as that attempt's error.
    if (started || !portLost || attempt == kPortAttempts) {
      return started;
    }
    writeLogLine(logFd,
                 fmt::format("port {} was taken before the Orvane server could listen on it; trying another", *port));
  }
}

Result<PythonInterpreter> findPythonExecutable(std::string_view repoRoot) {
  const std::string runtime = bundledPythonRuntimeRoot(repoRoot);
  if (!runtime.empty()) {
    // bundledPythonRuntimeRoot accepts a directory with either name, so a non-empty runtime
    // normally yields a match here; PATH is searched if neither file is found after all.
    for (const char* name : {"python3", "python"}) {
      std::string candidate = joinPath({runtime, "bin", name});
      if (fileExists(candidate)) {
        return PythonInterpreter{std::move(candidate), runtime};
      }
    }
  }
  for (const char* name : {"python3", "python"}) {
    if (std::string found = lookPath(name); !found.empty()) {
      // The empty runtimeRoot keeps childEnvironment from setting PYTHONHOME, which would point
      // this interpreter at a library tree that is not its own.
      return PythonInterpreter{std::move(found), {}};
    }
  }
  return fail(makeError("python was not found on PATH and no bundled runtime was available"));
}

std::string bundledPythonRuntimeRoot(std::string_view repoRoot) {
  if (trimSpace(repoRoot).empty()) {
    return {};
  }
  std::string candidate = joinPath({repoRoot, "python-runtime"});
  for (const char* name : {"python", "python3"}) {
    if (fileExists(joinPath({candidate, "bin", name}))) {
      return candidate;
    }
  }
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// listener closes on return, which lets the child bind the port but also leaves a gap in which
// another program can take it; startLocalServer retries for that case.
Result<int> pickPort() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) {
    return fail(wrap(systemError(errno), "could not reserve a local port"));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return fail(wrap(wrap(systemError(errno), "listen tcp 127.0.0.1:0"), "could not reserve a local port"));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0 || bound.ss_family != AF_INET) {
    return fail(makeError("could not determine the local TCP port"));
  }
  return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port));
}

std::vector<std::string> childEnvironment(const char* const* inherited, int port, std::string_view runtimeRoot) {
  std::vector<std::string> added = {"QUORLEN_HOST=127.0.0.1", fmt::format("QUORLEN_PORT={}", port)};
  if (!runtimeRoot.empty()) {
    added.push_back(fmt::format("PYTHONHOME={}", runtimeRoot));
  }
  // Whole names are compared, so QUORLEN_PORT is replaced but QUORLEN_PORT_X would be kept.
  // Inherited entries have to go because with two entries of one name it depends on the reader
  // which one counts. Without a runtime, an inherited PYTHONHOME passes through.
  auto replaced = [&added](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::ranges::any_of(added, [name](const std::string& a) { return a.substr(0, a.find('=')) == name; });
  };
  std::vector<std::string> env;
  for (const char* const* p = inherited; p != nullptr && *p != nullptr; ++p) {
    if (!replaced(*p)) {
      env.emplace_back(*p);
    }
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

Status waitForServer(std::string_view url, ExitResultQueue& exitResults, const ReadinessTiming& timing) {
  // Checked up front so that a malformed address fails at once instead of using up the whole
  // deadline in failed probes.
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    return fail(errorf("parse {}: {}", quote(url), parsed.error().message()));
  }
  net::HttpClient client;
  client.timeout = timing.probeTimeout;
  client.followRedirects = true;
  net::HttpRequest probe;
  probe.url = std::string(url);

  const auto start = Clock::now();
  const auto deadline = start + timing.deadline;
  probe.deadline = deadline;
  // Ticks fall on a fixed grid from the start; one that falls during a probe is kept (the next
  // probe starts at once), any further ones are dropped.
  auto nextTick = start + timing.tick;
  for (;;) {
    // This wait is both the pause between probes and the watch on the child. It takes the result
    // out of the queue, so nobody can read it there again; after a successful start, a later exit
    // is still left for another reader.
    if (auto exit = exitResults.takeUntil(std::min(nextTick, deadline))) {
      // Even exit status 0 is a failure here, since a server that has ended cannot answer.
      if (*exit) {
        return fail(makeError("the Orvane server exited before it became ready"));
      }
      return fail(wrap(exit->error(), "the Orvane server exited during startup"));
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return fail(errorf("timed out waiting for Orvane at {}", url));
    }
    if (now < nextTick) {
      continue;
    }
    // Moves to the first grid point after `now`; the tick must not be zero, as it is the divisor.
    // With a 250 ms tick, a probe sent at 250 sets the next tick to 500. If it lasts until 850,
    // the next probe starts at once, the tick at 750 is dropped and nextTick becomes 1000.
    nextTick = start + timing.tick * ((now - start) / timing.tick + 1);
    // A 404 or 401 still proves that the server is answering. A 5xx or a failed connection leads
    // to another round.
    if (auto answer = client.send(probe); answer && answer->status >= 200 && answer->status <= 499) {
      return {};
    }
  }
}

}  // namespace orvane
