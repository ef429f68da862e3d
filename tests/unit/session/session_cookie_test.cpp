/*
 * Follows a session cookie from a response's Set-Cookie lines to the settings file. The first test
 * covers which line supplies the value. The second runs the capture as a coroutine and checks that
 * the save happens on another thread and is on disk before the caller goes on.
 */
#include "session/session_cookie.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/set_cookie_lines.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

namespace http = boost::beast::http;
using testing::withSetCookies;

TEST(ResponseSessionCookie, TheFirstSessionLineDecides) {
  struct Case {
    // An accepted line ends the search even with an empty value, so a cleared cookie gives "" and
    // not "later".
    std::vector<std::string> lines;
    std::string value;
  } cases[] = {
      {{}, ""},
      {{"other=1"}, ""},
      {{"other=1", "tallowmer_session=abc; Path=/"}, "abc"},
      {{"tallowmer_session=; Max-Age=0", "tallowmer_session=later"}, ""},
      {{"tallowmer_session=\"  spaced value  \""}, "spaced value"},
      {{"tallowmer_session=a\\b", "tallowmer_session=ok"}, "ok"},  // a rejected line is skipped
      {{"Tallowmer_Session=x"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(responseSessionCookie(withSetCookies(c.lines)), c.value) << (c.lines.empty() ? "(none)" : c.lines[0]);
  }
}

// The save runs on the blocking pool, and the caller resumes once the file holds it.
TEST(CaptureSessionFromResponse, SavesOffTheCallingThreadAndWaitsForTheFile) {
  testing::TempDir dir;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.str());
  appController controller("", -1);
  ASSERT_TRUE(controller.loadSettings());
  (void)controller.updateTenantSelection("acme");
  std::thread::id savedOn;
  controller.beforeSessionSaveForTests = [&] { savedOn = std::this_thread::get_id(); };

  const http::fields response = withSetCookies({"tallowmer_session=s1; Path=/"});
  net::BlockingPool pool(1);
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::string> {
        co_await captureSessionFromResponse(controller, pool, response);
        // Reading the file right after the await, not after the run, is what proves the wait.
        std::ifstream in(dir / "orvane/chat.settings");
        std::ostringstream text;
        text << in.rdbuf();
        co_return text.str();
      },
      boost::asio::use_future);
  // The coroutine runs on this thread, which makes it the calling thread compared below.
  io.run();
  const std::string file = done.get();
  EXPECT_NE(file.find("\"acme\": \"s1\""), std::string::npos) << file;
  // A default id means no save was seen; without this check the next one would pass for a save
  // that never ran.
  EXPECT_NE(savedOn, std::thread::id());
  EXPECT_NE(savedOn, std::this_thread::get_id());
  EXPECT_EQ(controller.savedSession(), "s1");
}

}  // namespace
}  // namespace orvane
