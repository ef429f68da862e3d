/*
 * A file name suggested by a site is cut down to a plain name, and a number can be added to tell
 * it from others.
 */
#include "window/download_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

// Both kinds of slash separate directories, and the part after the last one is kept. If nothing is
// left, or only dots, the name becomes "download". Accented letters are not control characters and
// stay.
TEST(PlainFileNameTest, NoDirectoryFromTheSiteAndNoControlCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {"../escape.txt", "escape.txt"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\windows.txt", "windows.txt"},
      {"a/b\\c.txt", "c.txt"},
      {"line\nbreak\t\x7f.txt", "linebreak.txt"},
      {"naïve résumé.txt", "naïve résumé.txt"},
      {".hidden", ".hidden"},
      {"..", "download"},
      {"...", "download"},
      {"dir/", "download"},
      {"\x01\x02", "download"},
      {"", "download"},
  };
  for (const auto& [suggested, plain] : cases) {
    EXPECT_EQ(plainFileName(suggested), plain) << suggested;
  }
}

// Zero leaves the name alone. The last dot starts the extension, so archive.tar.gz becomes
// "archive.tar (2).gz", but a leading dot does not.
TEST(NumberedNameTest, TheNumberGoesBeforeTheExtension) {
  struct Case {
    std::string name;
    int n;
    std::string numbered;
  };
  const std::vector<Case> cases = {
      {"report.pdf", 0, "report.pdf"},       {"report.pdf", 1, "report (1).pdf"},
      {"report.pdf", 12, "report (12).pdf"}, {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"README", 3, "README (3)"},           {".bashrc", 1, ".bashrc (1)"},
      {"download", 1, "download (1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numberedName(c.name, c.n), c.numbered) << c.name << " " << c.n;
  }
}

}  // namespace
}  // namespace orvane
