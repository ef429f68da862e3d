#include "core/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace orvane {
namespace {

using testing::TempDir;

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ReadWholeFile, ReadsEveryByteAndKeepsTheCauseOfAFailure) {
  TempDir dir;
  const std::string big(100000, '\0');
  dir.write("big", big);
  EXPECT_EQ(readWholeFile(dir / "big"), big);

  const auto missing = readWholeFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST(WriteFileAtomic, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  dir.write("file", "an older and longer content");
  ASSERT_TRUE(writeFileAtomic(dir / "file", "new", 0600));
  EXPECT_EQ(contentOf(dir / "file"), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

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

TEST(WriteFileAtomic, MissingDirectoryIsAnError) {
  TempDir dir;
  const auto written = writeFileAtomic(dir / "missing/file", "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace orvane
