#include "core/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "core/fd.h"
#include "core/paths.h"

namespace orvane {

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(systemError(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates a new, empty temporary file beside `target`; O_EXCL makes sure it is ours alone.
Result<std::pair<UniqueFd, std::string>> createTempBeside(const std::string& target, mode_t mode) {
  const std::string dir = parentDir(target);
  const std::string base = target.substr(target.rfind('/') + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return fail(systemError(errno));
    }
    std::string name = fmt::format(".{}.tmp-", base);
    for (const unsigned char b : random) {
      name += fmt::format("{:02x}", b);
    }
    std::string path = joinPath({dir, name});
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      return std::pair{UniqueFd(fd), std::move(path)};
    }
    if (errno != EEXIST) {
      return fail(systemError(errno));
    }
  }
  return fail(systemError(EEXIST));
}

std::string_view fileKindText(mode_t mode) {
  if (S_ISLNK(mode)) {
    return "a symbolic link";
  }
  if (S_ISFIFO(mode)) {
    return "a named pipe";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device";
  }
  return "a special file";
}

// Appends what `fd` holds to `out` up to its end: true, or false as soon as it holds more than
// `maxBytes` (one byte past the bound is read to tell).
Result<bool> readUpTo(int fd, std::string& out, std::size_t maxBytes) {
  char buf[8192];
  for (;;) {
    const std::size_t left = maxBytes - out.size();
    const ssize_t n = ::read(fd, buf, left >= sizeof buf ? sizeof buf : left + 1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(systemError(errno));
    }
    if (n == 0) {
      return true;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) {
      return false;
    }
  }
}

Error notRegular(mode_t mode) {
  return Error{fmt::format("is {}, not a regular file", fileKindText(mode)), nullptr,
               std::make_error_code(std::errc::invalid_argument)};
}

Status syncDirectory(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return fail(systemError(errno));
  }
  // Some file systems cannot sync a directory; the rename is then as durable as they allow.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return fail(systemError(errno));
  }
  return {};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return fail(systemError(errno));
  }
  std::string content;
  if (auto read = readUpTo(fd.get(), content, std::numeric_limits<std::size_t>::max()); !read) {
    return fail(read.error());
  }
  return content;
}

std::string byteSizeText(std::size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) {
    return fmt::format("{} MiB", bytes / kMiB);
  }
  if (bytes >= kKiB && bytes % kKiB == 0) {
    return fmt::format("{} KiB", bytes / kKiB);
  }
  return fmt::format("{} bytes", bytes);
}

Result<std::string> readOwnedFile(const std::string& path, std::size_t maxBytes) {
  // Not blocking: opening a named pipe would otherwise wait for a writer that never comes.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int openErrno = errno;
    struct stat st {};
    if (openErrno == ELOOP) {
      return fail(Error{"is a symbolic link, not a regular file", nullptr,
                        std::make_error_code(std::errc::too_many_symbolic_link_levels)});
    }
    if (openErrno == ENXIO && ::lstat(path.c_str(), &st) == 0) {  // a socket cannot be opened
      return fail(notRegular(st.st_mode));
    }
    return fail(systemError(openErrno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(systemError(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return fail(systemError(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(notRegular(st.st_mode));
  }
  const auto tooLarge = [maxBytes] {
    return Error{fmt::format("is larger than {}", byteSizeText(maxBytes)), nullptr,
                 std::make_error_code(std::errc::file_too_large)};
  };
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
    return fail(tooLarge());
  }
  // The size can still change while it is read: the limit holds for what is read, not for
  // what the file claimed.
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  auto read = readUpTo(fd.get(), content, maxBytes);
  if (!read) {
    return fail(read.error());
  }
  if (!*read) {
    return fail(tooLarge());
  }
  return content;
}

Status replaceOwnedFile(const std::string& path, std::string_view data, mode_t mode, ReplacedMode replaced) {
  // lstat, not stat: a link in the file's place is replaced like anything else, and what it
  // points to (another file of the member's, perhaps world-readable) is neither written nor
  // allowed to lend its mode.
  std::optional<mode_t> keptMode;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (replaced == ReplacedMode::keepRegular && S_ISREG(st.st_mode)) {
      keptMode = st.st_mode & 07777;
    }
  } else if (errno != ENOENT) {
    return fail(systemError(errno));
  }

  auto temp = createTempBeside(path, mode);
  if (!temp) {
    return fail(temp.error());
  }
  UniqueFd& fd = temp->first;
  const std::string& tempPath = temp->second;
  const auto abandon = [&tempPath](Error error) -> Status {
    ::unlink(tempPath.c_str());
    return fail(std::move(error));
  };
  if (keptMode && ::fchmod(fd.get(), *keptMode) != 0) {
    return abandon(systemError(errno));
  }
  if (auto written = writeAll(fd.get(), data); !written) {
    return abandon(written.error());
  }
  if (::fsync(fd.get()) != 0) {
    return abandon(systemError(errno));
  }
  if (::close(fd.release()) != 0) {
    return abandon(systemError(errno));
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    return abandon(systemError(errno));
  }
  return syncDirectory(parentDir(path));
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode) {
  return replaceOwnedFile(path, data, newFileMode, ReplacedMode::keepRegular);
}

}  // namespace orvane
