/*
 * Checks log timestamps in several time zones and that lines written to one descriptor by two
 * threads do not mix. The zone cases call tzset after each change of TZ, because the C library
 * keeps the zone it read last.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace orvane {
namespace {

using testing::ScopedEnv;

std::chrono::system_clock::time_point at(std::time_t t) { return std::chrono::system_clock::from_time_t(t); }

TEST(LogTimestamp, Rfc3339WithWholeSecondsAndZone) {
  const std::time_t t = 1741944413;  // 2025-03-14T09:26:53Z
  {
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(logTimestamp(at(t)), "2025-03-14T09:26:53Z");
  }
  {
    ScopedEnv tz("TZ", "Europe/Berlin");
    ::tzset();
    EXPECT_EQ(logTimestamp(at(t)), "2025-03-14T10:26:53+01:00");
  }
  {
    ScopedEnv tz("TZ", "America/St_Johns");
    ::tzset();
    // A negative offset with a half hour shows whether the sign and the minutes are handled apart.
    EXPECT_EQ(logTimestamp(at(t)), "2025-03-14T06:56:53-02:30");
  }
  ::tzset();
}

TEST(WriteLogLine, ConcurrentLinesStayWhole) {
  testing::TempDir dir;
  const std::string path = dir / "log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string a(3000, 'a');
  const std::string b(3000, 'b');
  std::vector<std::thread> threads;
  // The threads hold pointers to a and b, which outlive them because both are joined below.
  for (const std::string* text : {&a, &b}) {
    threads.emplace_back([fd, text] {
      for (int i = 0; i < 200; ++i) {
        writeLogLine(fd, *text);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  ::close(fd);
  writeLogLine(-1, "nothing happens");

  std::ifstream in(path);
  const std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] (a{3000}|b{3000}))");
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    ASSERT_TRUE(std::regex_match(l, line)) << l.substr(0, 60);
  }
  // Two threads write 200 lines each; the call with descriptor -1 adds none.
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace orvane
