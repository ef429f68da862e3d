/*
 * Tables of inputs and expected answers check how a member's sign-out is told from a session that
 * ended some other way. A response's Set-Cookie lines are first reduced to a SessionCookieChange,
 * with cookie dates read as seconds since 1970. That change and the response status then decide
 * whether the member signed out. The current time is passed in as kNow, so the expiry cases do not
 * depend on when the tests run.
 */
#include "session/sign_out.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/set_cookie_lines.h"

namespace orvane {
namespace {

namespace http = boost::beast::http;
using testing::withSetCookies;

// 2026-12-18 02:00:00 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797559200));

// An empty value, a Max-Age of zero or less, or an Expires before kNow ends the session. Spaces
// alone or a bare pair of quotes count as empty. An attribute that can't be read is ignored, so
// Max-Age=junk leaves the cookie set. The two December dates lie one second either side of kNow:
// 01:59:59 has ended, 02:00:01 has not.
TEST(SessionCookieChange, ReadsTheFirstSessionLine) {
  struct Case {
    std::vector<std::string> lines;
    SessionCookieChange change;
  } cases[] = {
      {{}, SessionCookieChange::kNone},
      {{"other=1; Path=/"}, SessionCookieChange::kNone},
      {{"tallowmer_session=abc; Path=/; HttpOnly"}, SessionCookieChange::kSet},
      {{"tallowmer_session=; Path=/"}, SessionCookieChange::kEnded},
      {{"tallowmer_session=\"\"; Path=/"}, SessionCookieChange::kEnded},
      {{"tallowmer_session=  ; Path=/"}, SessionCookieChange::kEnded},
      {{"tallowmer_session=abc; Max-Age=0"}, SessionCookieChange::kEnded},
      {{"tallowmer_session=abc; max-age=-1"}, SessionCookieChange::kEnded},
      {{"tallowmer_session=abc; Max-Age=3600"}, SessionCookieChange::kSet},
      {{"tallowmer_session=abc; Max-Age=junk"}, SessionCookieChange::kSet},
      {{"tallowmer_session=abc; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, SessionCookieChange::kEnded},
      {{"tallowmer_session=abc; expires=Thursday, 01-Jan-70 00:00:01 GMT"}, SessionCookieChange::kEnded},
      {{"tallowmer_session=abc; Expires=Fri, 18 Dec 2026 01:59:59 GMT"}, SessionCookieChange::kEnded},
      {{"tallowmer_session=abc; Expires=Fri, 18 Dec 2026 02:00:01 GMT"}, SessionCookieChange::kSet},
      {{"tallowmer_session=abc; Expires=not a date"}, SessionCookieChange::kSet},
      // Max-Age wins over Expires, whichever comes first.
      {{"tallowmer_session=abc; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60"}, SessionCookieChange::kSet},
      {{"tallowmer_session=abc; Max-Age=0; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}, SessionCookieChange::kEnded},
      // Only the first session line counts, as for the saved session.
      {{"tallowmer_session=abc", "tallowmer_session=; Max-Age=0"}, SessionCookieChange::kSet},
      {{"other=; Max-Age=0", "tallowmer_session=; Max-Age=0"}, SessionCookieChange::kEnded},
      // The name is compared exactly.
      {{"Tallowmer_session=; Max-Age=0"}, SessionCookieChange::kNone},
  };
  for (const auto& c : cases) {
    // Calling front() on an empty vector is undefined, so the case without lines gets its own
    // label.
    EXPECT_EQ(sessionCookieChange(withSetCookies(c.lines), kNow), c.change)
        << (c.lines.empty() ? std::string("<none>") : c.lines.front());
  }
}

// Weekday and zone may be left out, but the time may not. A field out of range, such as day 32 or
// hour 24, rejects the whole text instead of rolling over into the next day.
TEST(CookieDateSeconds, ReadsTheDateFormsSitesSend) {
  struct Case {
    std::string text;
    // Empty means that the text is no usable date. Zero can't serve for that, because it is the
    // right answer for the epoch itself.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thursday, 01-Jan-70 00:00:10 GMT", 10},
      {"Thu Jan  1 00:01:00 1970", 60},
      {"Fri, 18 Dec 2026 02:00:00 GMT", 1797559200},
      {"Tue, 29 Feb 2028 12:30:15 GMT", 1835440215},
      {"18 Dec 26 02:00:00", 1797559200},  // a two-digit year below 70 is in this century
      {"", std::nullopt},
      {"Fri, 18 Dec 2026", std::nullopt},  // no time
      {"Fri, 32 Dec 2026 02:00:00", std::nullopt},
      {"Fri, 18 Foo 2026 02:00:00", std::nullopt},
      {"Fri, 18 Dec 2026 24:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookieDateSeconds(c.text), c.seconds) << c.text;
  }
}

// The same kEnded is a sign-out with 303 but not with 401, so the cookie alone can't decide. A
// good status isn't enough either: 303 with a newly set session is no sign-out.
TEST(IsMemberSignOut, OnlyAnEndedSessionOnAnAnswerThatDidNotRefuse) {
  struct Case {
    unsigned status;
    SessionCookieChange change;
    bool signOut;
  } cases[] = {
      {303, SessionCookieChange::kEnded, true},  // the usual "Sign out" form post
      {302, SessionCookieChange::kEnded, true},
      {200, SessionCookieChange::kEnded, true},
      {204, SessionCookieChange::kEnded, true},
      {401, SessionCookieChange::kEnded, false},  // the site dropped the session by itself
      {403, SessionCookieChange::kEnded, false},
      {500, SessionCookieChange::kEnded, false},
      {101, SessionCookieChange::kEnded, false},
      {303, SessionCookieChange::kSet, false},
      {200, SessionCookieChange::kNone, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isMemberSignOut(c.status, c.change), c.signOut) << c.status << " " << static_cast<int>(c.change);
  }
}

}  // namespace
}  // namespace orvane
