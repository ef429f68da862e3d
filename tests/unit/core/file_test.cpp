/*
 * Runs whole-file reads, atomic writes and the guarded read and replace calls against real files
 * in a temporary directory. In the two table-driven tests a row first puts something at a path,
 * then the call under test runs on that path, and the row's expected content, error or mode is
 * compared with the outcome. A bystander file next to the path is read again afterwards to show it
 * was left as it was. Outcomes are mostly checked through the local helpers and direct stat calls,
 * so a write is not judged by the reader tested beside it.
 */
#include "core/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>

#include "support/temp_dir.h"

namespace orvane {
namespace {

using testing::TempDir;

// A file that cannot be opened gives an empty string rather than a failure, so comparing with
// non-empty text also catches a missing file.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ReadWholeFile, ReadsEveryByteAndKeepsTheCauseOfAFailure) {
  TempDir dir;
  // Zero bytes would cut the result to nothing if a step treated the content as a C string.
  const std::string big(100000, '\0');
  dir.write("big", big);
  EXPECT_EQ(readWholeFile(dir / "big"), big);

  const auto missing = readWholeFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST(WriteFileAtomic, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The old content is the longer one: overwriting in place without truncation would leave its
  // tail after "new".
  dir.write("file", "an older and longer content");
  ASSERT_TRUE(writeFileAtomic(dir / "file", "new", 0600));
  EXPECT_EQ(contentOf(dir / "file"), "new");
  // The iterator leaves out "." and "..", so 1 means "file" alone; a leftover temporary file would
  // make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Uses lstat so that a link reports itself and not its target. If lstat fails, the expectation
// fails and the zeroed struct gives mode 0, which is no regular file.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Opening a pipe for reading normally blocks until a writer comes, so a plain blocking open would
// hang this test instead of failing it.
TEST(ReadOwnedFile, AcceptsOnlyASmallRegularFileAndNeverWaits) {
  TempDir dir;
  dir.write("other", "the member's other file");
  struct Case {
    std::string name;
    // Rows receive the full path, but dir.write takes a name relative to the directory, so they
    // cut off the directory and its slash: for the first row "f0" remains.
    std::function<void(const std::string&)> place;  // puts something at the path
    std::optional<std::string> content;             // or the error's message and kind
    std::string message;
    std::errc kind{};
  } cases[] = {
      {"a regular file", [&](const std::string& p) { dir.write(p.substr(dir.path().size() + 1), "ok"); }, "ok", "", {}},
      {"an empty file", [&](const std::string& p) { dir.write(p.substr(dir.path().size() + 1)); }, "", "", {}},
      {"exactly the limit",
       [&](const std::string& p) { dir.write(p.substr(dir.path().size() + 1), "12345678"); },
       "12345678",
       "",
       {}},
      {"nothing", [](const std::string&) {}, std::nullopt, "no such file or directory",
       std::errc::no_such_file_or_directory},
      {"one byte over the limit",
       [&](const std::string& p) { dir.write(p.substr(dir.path().size() + 1), "123456789"); }, std::nullopt,
       "is larger than 8 bytes", std::errc::file_too_large},
      {"a huge sparse file",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
         // ASSERT macros return from the function they stand in, here the lambda; after a failed
         // setup the loop still goes on to the read.
         ASSERT_GE(fd, 0);
         // The length becomes 256 * 1048576 = 268435456 bytes without any data being written,
         // which keeps the row quick where sparse files are supported.
         ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
         ::close(fd);
       },
       std::nullopt, "is larger than 8 bytes", std::errc::file_too_large},
      {"a symbolic link to a regular file",
       [&](const std::string& p) { std::filesystem::create_symlink(dir / "other", p); }, std::nullopt,
       "is a symbolic link, not a regular file", std::errc::too_many_symbolic_link_levels},
      {"a dangling symbolic link", [&](const std::string& p) { std::filesystem::create_symlink(dir / "gone", p); },
       std::nullopt, "is a symbolic link, not a regular file", std::errc::too_many_symbolic_link_levels},
      {"a named pipe nobody writes to", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       std::nullopt, "is a named pipe, not a regular file", std::errc::invalid_argument},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, std::nullopt,
       "is a directory", std::errc::is_a_directory},
      {"a socket",
       [](const std::string& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // The strict comparison leaves room for a final zero byte, which the zeroed struct
         // supplies because copy adds none.
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         p.copy(addr.sun_path, p.size());
         // bind creates the socket's entry in the directory, and closing the descriptor does not
         // remove it, so the read still finds a socket.
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       std::nullopt, "is a socket, not a regular file", std::errc::invalid_argument},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each row (f0, f1, ...) keeps what earlier rows placed out of the way in the
    // shared directory.
    const std::string path = dir / ("f" + std::to_string(n++));
    c.place(path);
    const auto read = readOwnedFile(path, 8);
    // Asks whether the optional is set, not whether it holds characters, so the empty-file row
    // takes the success branch.
    if (c.content) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.message);
      EXPECT_TRUE(read.error().is(c.kind));
    }
  }
  EXPECT_EQ(contentOf(dir / "other"), "the member's other file");
}

TEST(ReplaceOwnedFile, ReplacesWhateverStandsThereAndNeverWritesThroughALink) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&, const std::string&)> place;
    // keepRegular carries over the mode of a regular file only: 0640 stays 0640, but a link to a
    // 0644 file gives the requested 0600. With always, even a regular 0644 file becomes 0600.
    ReplacedMode replaced;
    mode_t mode;  // of the file written
  } cases[] = {
      {"nothing, kept", [](const TempDir&, const std::string&) {}, ReplacedMode::keepRegular, 0600},
      {"nothing, always", [](const TempDir&, const std::string&) {}, ReplacedMode::always, 0600},
      {"a regular 0640 file, kept",
       [](const TempDir& d, const std::string& p) {
         d.write("file", "old");
         ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
       },
       ReplacedMode::keepRegular, 0640},
      {"a regular 0644 file, always",
       [](const TempDir& d, const std::string& p) {
         d.write("file", "old");
         ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
       },
       ReplacedMode::always, 0600},
      {"a link to a 0644 file, kept",
       [](const TempDir& d, const std::string& p) { std::filesystem::create_symlink(d / "target", p); },
       ReplacedMode::keepRegular, 0600},
      {"a link to a 0644 file, always",
       [](const TempDir& d, const std::string& p) { std::filesystem::create_symlink(d / "target", p); },
       ReplacedMode::always, 0600},
      {"a dangling link",
       [](const TempDir& d, const std::string& p) { std::filesystem::create_symlink(d / "gone", p); },
       ReplacedMode::keepRegular, 0600},
      {"a named pipe", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       ReplacedMode::keepRegular, 0600},
  };
  // The umask belongs to the whole process, so it is pinned for the rows and put back after them.
  const mode_t oldMask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    dir.write("target", "the member's other file");
    ASSERT_EQ(::chmod((dir / "target").c_str(), 0644), 0);
    c.place(dir, dir / "file");
    ASSERT_TRUE(replaceOwnedFile(dir / "file", "new", 0600, c.replaced));
    const mode_t mode = modeOf(dir / "file");
    EXPECT_TRUE(S_ISREG(mode));
    // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so a stray one
    // fails the row.
    EXPECT_EQ(mode & 07777, c.mode);
    EXPECT_EQ(contentOf(dir / "file"), "new");
    EXPECT_EQ(contentOf(dir / "target"), "the member's other file");
    // A chmod that followed the link would show here even if the target's content were untouched.
    EXPECT_EQ(modeOf(dir / "target") & 07777, 0644u);
    // Creating a file through the dangling link would bring "gone" into being.
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  }
  ::umask(oldMask);
}

// The mode argument counts only for a file that does not exist yet: 0600 is passed both times, yet
// the 0640 file stays 0640.
TEST(WriteFileAtomic, NewFileGetsTheModeAndAnExistingOneKeepsItsOwn) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "new", "x", 0600));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  dir.write("old", "x");
  ASSERT_EQ(::chmod((dir / "old").c_str(), 0640), 0);
  ASSERT_TRUE(writeFileAtomic(dir / "old", "y", 0600));
  ASSERT_EQ(::stat((dir / "old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
}

// Parent directories are not created on the way; the caller gets the system's error instead.
TEST(WriteFileAtomic, MissingDirectoryIsAnError) {
  TempDir dir;
  const auto written = writeFileAtomic(dir / "missing/file", "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace orvane
