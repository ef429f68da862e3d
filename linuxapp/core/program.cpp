/*
 * A run creates two pipes, spawns the child on them, and then loops in one poll over the child's
 * pidfd and both pipe ends until the child exits, the deadline passes or the output grows too
 * large. The child is killed if it has not ended and is reaped before any result is reported, so a
 * started child leaves no zombie on the early returns. Separately, lookPath finds a program in
 * $PATH, and the ownership checks judge a program by its file and directories; runProgram calls
 * neither, so both are up to the caller.
 */
#include "core/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "core/fd.h"
#include "core/file.h"
#include "core/paths.h"
#include "core/spawn.h"
#include "core/text.h"

namespace orvane {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Close-on-exec is set in the same call that creates the pipe. Set later, it would leave a moment
// in which a child started by another thread could inherit an end and keep the pipe from ever
// reporting its end.
Result<Pipe> makePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    return fail(systemError(errno));
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Only the app's own ends get this. The two ends of a pipe carry separate status flags, so the
// child still sees ordinary blocking streams.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writing to a child that has already ended raises SIGPIPE, which would end the whole app. The
// signal is blocked in this thread while the child runs, and one raised meanwhile is taken back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Noted before blocking: a SIGPIPE already pending was not caused by this run, and the
    // destructor must leave it alone.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      // A zero timeout makes sigtimedwait take a pending signal without waiting. This has to
      // precede restoring the mask, which would otherwise deliver the signal.
      const timespec now{};
      while (sigtimedwait(&pipeOnly, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool wasPending_ = false;
};

// Whole seconds are shown as seconds: 30000 ms gives "30s", 1500 ms gives "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) {
    return fmt::format("{}s", d.count() / 1000);
  }
  return fmt::format("{}ms", d.count());
}

// `open` means the pipe is empty for now, `ended` that it reached its end or failed, `full` that
// the bound was exceeded.
enum class ReadState { open, ended, full };

// Reads what the pipe holds now, keeping at most `maxBytes` and noting when there was more.
ReadState readAvailable(int fd, std::string& out, std::size_t maxBytes) {
  char buf[16384];
  for (;;) {
    // One byte past the bound is read to tell "exactly full" from "more to come".
    const std::size_t left = maxBytes - out.size();
    // `out` never exceeds the bound on entry, so the subtraction cannot wrap. With a bound of 100
    // and 100 bytes held, `left` is 0 and one byte is asked for: getting it means full, end of
    // file means an exact fit. The first branch also keeps `left + 1` from overflowing when the
    // bound is the largest size_t.
    const std::size_t room = left >= sizeof buf ? sizeof buf : left + 1;
    const ssize_t n = ::read(fd, buf, room);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > maxBytes) {
        out.resize(maxBytes);
        return ReadState::full;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n < 0 && errno == EAGAIN ? ReadState::open : ReadState::ended;
  }
}

// Writes as much of `input` as the pipe takes now; false once it is all written or the child
// has closed its end.
bool writeAvailable(int fd, std::string_view& input) {
  while (!input.empty()) {
    const ssize_t n = ::write(fd, input.data(), input.size());
    if (n > 0) {
      input.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Only a full pipe keeps the stream going. Any other error, such as EPIPE from a child that
    // closed its input, ends the feeding without failing the run.
    return n < 0 && errno == EAGAIN;
  }
  return false;
}

enum class Outcome { ended, timedOut, outputFull };

// Feeds the child and collects its output until it ends, the deadline passes or the output
// outgrows its bound. Output still in the pipe when it ends is collected too, but a descendant
// that keeps the pipe open is not waited for.
Result<Outcome> exchange(int pidfd, UniqueFd& in, UniqueFd& out, std::string_view input, std::string& output,
                         std::size_t maxOutput, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    fds[count++] = {pidfd, POLLIN, 0};
    // A closed stream gets index 3, which is never below `count`, so the checks after the poll
    // skip it.
    const nfds_t outIndex = out ? count : fds.size();
    if (out) {
      fds[count++] = {out.get(), POLLIN, 0};
    }
    const nfds_t inIndex = in ? count : fds.size();
    if (in) {
      fds[count++] = {in.get(), POLLOUT, 0};
    }
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms instead of an early timeout. Being
    // recomputed on every pass, the limit also holds for a child that keeps printing.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Outcome::timedOut;
    }
    const int ready = ::poll(fds.data(), count, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(wrap(systemError(errno), "poll"));
    }
    // Any event counts, not just POLLOUT: a child that closed its input shows up as POLLERR, and
    // the failing write then closes this end.
    if (inIndex < count && fds[inIndex].revents != 0 && !writeAvailable(in.get(), input)) {
      in.reset();  // all written, or the child does not read: it sees the end of its input
    }
    if (outIndex < count && fds[outIndex].revents != 0) {
      const ReadState state = readAvailable(out.get(), output, maxOutput);
      if (state == ReadState::full) {
        return Outcome::outputFull;
      }
      if (state == ReadState::ended) {
        out.reset();
      }
    }
    // The exit is acted on after the streams, so a child that prints and exits within one poll
    // does not lose its output.
    if ((fds[0].revents & POLLIN) != 0) {
      if (out && readAvailable(out.get(), output, maxOutput) == ReadState::full) {
        return Outcome::outputFull;
      }
      return Outcome::ended;
    }
  }
}

}  // namespace

Result<std::string> runProgram(const std::string& program, std::span<const std::string> args, std::string_view input,
                               std::chrono::milliseconds timeout) {
  return runProgram(program, args, input, timeout, std::numeric_limits<std::size_t>::max());
}

Result<std::string> runProgram(const std::string& program, std::span<const std::string> args, std::string_view input,
                               std::chrono::milliseconds timeout, std::size_t maxOutputBytes) {
  auto stdinPipe = makePipe();
  auto stdoutPipe = makePipe();
  // Pipes made so far close themselves on this return. If both failed, the error for standard
  // input is reported.
  if (!stdinPipe || !stdoutPipe) {
    return fail(wrapf(stdinPipe ? stdoutPipe.error() : stdinPipe.error(), "could not start {}", program));
  }

  ChildSpec spec{.program = program,
                 .args = {},
                 .env = std::nullopt,
                 .dir = {},
                 .stdinFd = stdinPipe->read.get(),
                 .stdoutFd = stdoutPipe->write.get(),
                 .stderrFd = -1};
  spec.args.reserve(args.size() + 1);
  // By convention the first argument is the program's own name, so the caller's arguments start at
  // the second place.
  spec.args.push_back(program);
  spec.args.insert(spec.args.end(), args.begin(), args.end());

  // Must exist before the first write and outlive the exchange. The child does not inherit the
  // blocked signal, since spawnChild clears its mask.
  const SigpipeGuard sigpipe;
  auto child = spawnChild(spec);
  if (!child) {
    return fail(wrapf(child.error(), "could not start {}", program));
  }
  const UniqueFd& pidfd = child->pidfd;
  // The app's copies of the child's ends must go: while it held the output's write end, reading
  // would never reach the end, and while it held the input's read end, writing to a closed child
  // would not fail.
  stdinPipe->read.reset();
  stdoutPipe->write.reset();
  setNonBlocking(stdinPipe->write.get());
  setNonBlocking(stdoutPipe->read.get());
  if (input.empty()) {
    stdinPipe->write.reset();
  }

  std::string output;
  const auto outcome = exchange(pidfd.get(), stdinPipe->write, stdoutPipe->read, input, output, maxOutputBytes,
                                std::chrono::steady_clock::now() + timeout);
  // Also covers a failed poll. Without the kill, reapChild would wait without limit for a child
  // that is still running.
  if (!outcome || *outcome != Outcome::ended) {
    ::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0);
  }
  const auto info = reapChild(pidfd.get());
  if (!outcome) {
    return fail(wrapf(outcome.error(), "could not run {}", program));
  }
  // These outcomes are tested before the exit status, which would only say "signal: killed" and
  // hide why the app killed it.
  if (*outcome == Outcome::timedOut) {
    return fail(errorf("{} did not finish within {} and was killed", program, durationText(timeout)));
  }
  if (*outcome == Outcome::outputFull) {
    return fail(Error{fmt::format("{} printed more than {} and was killed", program, byteSizeText(maxOutputBytes)),
                      nullptr, std::make_error_code(std::errc::file_too_large)});
  }
  if (!info) {
    return fail(wrapf(info.error(), "could not run {}", program));
  }
  if (const std::string text = exitErrorText(info->si_code, info->si_status); !text.empty()) {
    return fail(errorf("{} failed: {}", program, text));
  }
  return output;
}

// A name containing a slash is refused, not resolved, and gives an empty result.
std::string lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing here sets it
  if (path == nullptr || *path == '\0' || name.empty() || name.find('/') != std::string_view::npos) {
    return {};
  }
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = joinPath({dir, name});
      struct stat st {};
      // Directories usually carry execute permission too, so they are excluded explicitly.
      // AT_EACCESS tests with the effective user and group, the ones that apply when a program is
      // started.
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    rest.remove_prefix(colon + 1);
  }
}

// The first problem found is the one reported: mode 0777 gives "writable by others", 0775
// "writable by its group".
std::string ownershipProblem(uid_t owner, mode_t mode, uid_t member) {
  if (owner != 0 && owner != member) {
    return fmt::format("owned by another user (uid {})", owner);
  }
  if ((mode & S_IWOTH) != 0) {
    return "writable by others";
  }
  if ((mode & S_IWGRP) != 0) {
    return "writable by its group";
  }
  return {};
}

std::string untrustedProgramReason(const std::string& path, uid_t member) {
  // stat follows links: the program is checked as the file that would run.
  const auto check = [member](const std::string& what, const std::string& name) -> std::string {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      return fmt::format("{}{} cannot be checked: {}", what, name, systemError(errno).message);
    }
    if (std::string problem = ownershipProblem(st.st_uid, st.st_mode, member); !problem.empty()) {
      return fmt::format("{}{} is {}", what, name, problem);
    }
    return {};
  };
  // The first string of each pair goes before the path in the message; the program itself needs no
  // prefix.
  std::vector<std::pair<std::string, std::string>> checks = {{"", path}, {"the directory ", parentDir(path)}};
  struct stat st {};
  // lstat looks at the link itself. If /usr/local/bin/tool leads to /opt/tool/bin/tool, the file,
  // /usr/local/bin and /opt/tool/bin are all checked. A link that cannot be resolved is reported
  // as a problem, not passed over.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr); resolved != nullptr) {
      checks.emplace_back("the directory ", parentDir(resolved));
      std::free(resolved);
    } else {
      return fmt::format("{} cannot be checked: {}", path, systemError(errno).message);
    }
  }
  for (const auto& [what, name] : checks) {
    if (std::string reason = check(what, name); !reason.empty()) {
      return reason;
    }
  }
  return {};
}

}  // namespace orvane
