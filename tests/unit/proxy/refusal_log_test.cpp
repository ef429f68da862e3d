/*
 * Checks how refused requests are logged: loggablePath turns a path into a bounded, escaped piece
 * of one line, and RefusalLog limits how many lines a second reach the controller's log. The
 * fixture hands the controller a real file and reads it back, so the checks see what was written.
 * Times are passed to write by hand, which tests the limit without waiting.
 */
#include "proxy/refusal_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvane {
namespace {

// With one byte of room left, the three bytes of %0A do not fit, so the whole escape goes and only
// the cut mark follows.
TEST(LoggablePathTest, EscapesAndCutsLongPaths) {
  const std::string cut = "...(cut)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/a%2Fb?", "/a%2Fb?"},
      {std::string("/a\nb\x01 \xff", 7), "/a%0Ab%01%20%FF"},
      {std::string(kLoggedPathBytes, 'x'), std::string(kLoggedPathBytes, 'x')},
      {std::string(kLoggedPathBytes + 1, 'x'), std::string(kLoggedPathBytes, 'x') + cut},
      // An escape is never split by the cut.
      {std::string(kLoggedPathBytes - 1, 'x') + "\n", std::string(kLoggedPathBytes - 1, 'x') + cut},
      {std::string(60 * 1024, 'y'), std::string(kLoggedPathBytes, 'y') + cut},
  };
  for (const auto& [path, logged] : cases) {
    EXPECT_EQ(loggablePath(path), logged) << path.substr(0, 20);
  }
}

class RefusalLogTest : public ::testing::Test {
 protected:
  RefusalLogTest() {
    fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    controller_ = std::make_unique<appController>(dir_.str(), fd_);
  }
  ~RefusalLogTest() override {
    // The controller uses the descriptor without owning it, so it goes before the close.
    controller_.reset();
    ::close(fd_);
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::ifstream in(dir_ / "log");
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) {
      // Drops the log's own prefix, which ends at the first "] ".
      all.push_back(line.substr(line.find("] ") + 2));
    }
    return all;
  }

  testing::TempDir dir_;
  int fd_ = -1;
  std::unique_ptr<appController> controller_;
};

TEST_F(RefusalLogTest, PassesTenASecondAndCountsTheRest) {
  RefusalLog log;
  const auto start = RefusalLog::Clock::now();
  for (int i = 0; i < 25; ++i) {
    log.write(*controller_, "refused " + std::to_string(i), start + std::chrono::milliseconds(i));
  }
  // The 25 lines above fall within 24 ms: ten pass, 15 are counted. This one opens a new second,
  // so the count is written before it: 10 + 1 + 1 = 12 lines.
  log.write(*controller_, "later", start + std::chrono::milliseconds(1100));
  auto logged = lines();
  ASSERT_EQ(logged.size(), 12u);
  EXPECT_EQ(logged[0], "refused 0");
  EXPECT_EQ(logged[9], "refused 9");
  EXPECT_EQ(logged[10], "desktop proxy dropped 15 refusal log lines");
  EXPECT_EQ(logged[11], "later");
}

}  // namespace
}  // namespace orvane
