#include "core/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fd.h"
#include "core/paths.h"

namespace orvane {

namespace {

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
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(systemError(errno));
    }
    if (n == 0) {
      return content;
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode) {
  // A file kept as a symbolic link (into a dotfiles folder, say) is replaced where it points.
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr); resolved != nullptr) {
      target = resolved;
      std::free(resolved);
    }
  }
  bool exists = false;
  if (::stat(target.c_str(), &st) == 0) {
    exists = true;
  } else if (errno != ENOENT) {
    return fail(systemError(errno));
  }

  auto temp = createTempBeside(target, newFileMode);
  if (!temp) {
    return fail(temp.error());
  }
  UniqueFd& fd = temp->first;
  const std::string& tempPath = temp->second;
  const auto abandon = [&tempPath](Error error) -> Status {
    ::unlink(tempPath.c_str());
    return fail(std::move(error));
  };
  if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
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
  if (::rename(tempPath.c_str(), target.c_str()) != 0) {
    return abandon(systemError(errno));
  }
  return syncDirectory(parentDir(target));
}

}  // namespace orvane
