/*
 * Path text is handled by purely lexical helpers, on which the functions that touch the file
 * system build. The project root is sought by testing a directory for two marker entries and then
 * climbing through its parents until a name repeats. The log and settings functions choose a base
 * directory, create it, and only then open the log or return the settings path, so a failure names
 * the step that went wrong.
 */
#include "core/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <vector>

#include "core/text.h"

namespace orvane {

namespace {

std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// $PWD is preferred because it keeps the symbolic links the user came through, but it may be
// stale, so it counts only if it has the same device and inode as ".". If getcwd fails too, the
// result is empty and findRepoRoot skips it.
std::string workingDirectory() {
  std::string pwd = envOrEmpty("PWD");
  if (!pwd.empty() && pwd.front() == '/') {
    struct stat a {};
    struct stat b {};
    if (::stat(pwd.c_str(), &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      return pwd;
    }
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) {
    return buf;
  }
  return {};
}

std::string executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    return {};
  }
  // readlink adds no terminating null, so the string is built from the returned length.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Works on the text alone, so ".." removes the preceding name even where that is a symbolic link.
// "/a/./b/../c" becomes "/a/c".
std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) {
      next = path.size();
    }
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // A ".." cancels the last real name. With none left it is kept in a relative path ("../../x"
      // stays as it is) and dropped in a rooted one ("/../x" gives "/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// With no non-empty element the result is "", not the "." that cleanPath would give.
std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (const std::string_view element : elements) {
    if (element.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += '/';
    }
    joined.append(element);
  }
  return joined.empty() ? std::string() : cleanPath(joined);
}

// The slash is kept in the part passed on, so "/app" yields "/" and not ".". A trailing slash
// counts as a separator: "/a/b/" yields "/a/b".
std::string parentDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

// Recurses upwards until it meets an existing directory, then creates the missing ones on the way
// back. An existing entry of another type gives ENOTDIR.
Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return fail(systemError(ENOTDIR));
  }
  const std::string parent = parentDir(dir);
  // "/" and "." are their own parents, which is where the recursion must stop.
  if (parent != dir) {
    if (auto made = makeDirs(parent); !made) {
      return made;
    }
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(systemError(errno));
  }
  return {};
}

bool isRepoRoot(std::string_view path) {
  if (path.empty()) {
    return false;
  }
  return entryExists(joinPath({path, "app.py"})) && entryExists(joinPath({path, "static", "app.js"}));
}

// The path comes back trimmed but not cleaned or made absolute, so a relative argument stays
// relative to the working directory.
std::string appRootFromArgs(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    const std::string_view trimmed = trimSpace(arg);
    if (trimmed.empty() || trimmed.front() == '-') {
      continue;
    }
    if (isRepoRoot(trimmed)) {
      return std::string(trimmed);
    }
  }
  return {};
}

Result<std::string> findRepoRoot() {
  const std::string exe = executablePath();
  const std::string exeDir = parentDir(exe);
  const std::string candidates[] = {workingDirectory(), exeDir, parentDir(exeDir)};

  std::set<std::string> visited;
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) {
      continue;
    }
    std::string dir = candidate;
    // The set is shared by all the walks: one that reaches a directory already tested stops there,
    // since everything above it has been tested as well.
    while (visited.insert(dir).second) {
      if (isRepoRoot(dir)) {
        return dir;
      }
      std::string parent = parentDir(dir);
      if (parent == dir) {
        break;
      }
      dir = std::move(parent);
    }
  }
  return fail(makeError("could not find the Orvane project root next to the Linux app"));
}

// A relative $XDG_CONFIG_HOME is an error and does not fall back to $HOME.
Result<std::string> userConfigDir() {
  const std::string xdg = envOrEmpty("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (xdg.front() != '/') {
      return fail(makeError("path in $XDG_CONFIG_HOME is relative"));
    }
    return xdg;
  }
  const std::string home = envOrEmpty("HOME");
  if (home.empty()) {
    return fail(makeError("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return home + "/.config";
}

// A blank root selects the per-user directory; otherwise the log goes to "linuxapp" under the
// root. The caller owns the returned descriptor.
Result<UniqueFd> openLogFile(std::string_view repoRoot) {
  std::string dir;
  if (!trimSpace(repoRoot).empty()) {
    dir = joinPath({repoRoot, "linuxapp"});
  } else {
    auto base = userConfigDir();
    if (!base) {
      return fail(wrap(base.error(), "could not resolve config directory for logs"));
    }
    dir = joinPath({*base, kConfigDirName});
  }
  if (auto made = makeDirs(dir); !made) {
    return fail(wrapf(made.error(), "could not prepare log directory {}", dir));
  }
  const std::string path = joinPath({dir, kLogFileName});
  // writeLogLine relies on O_APPEND, and O_CLOEXEC keeps the log out of programs the app executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail(wrapf(systemError(errno), "could not open {}", path));
  }
  return UniqueFd(fd);
}

Result<std::string> resolveSettingsPath() {
  auto base = userConfigDir();
  if (!base) {
    return fail(wrap(base.error(), "could not resolve config directory"));
  }
  const std::string dir = joinPath({*base, kConfigDirName});
  if (auto made = makeDirs(dir); !made) {
    return fail(wrapf(made.error(), "could not create {}", dir));
  }
  return joinPath({dir, kSettingsFileName});
}

}  // namespace orvane
