/*
 * Decides which requests count as a sign-in: the method is compared exactly, and the path after
 * percent-decoding, with query and host ignored.
 */
#include "session/login_capture.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace orvane {
namespace {

TEST(IsLoginSubmission, OnlyAPostToExactlyTheSignInPath) {
  struct Case {
    std::string method;
    std::string target;
    bool expected;
  } cases[] = {
      {"POST", "/login", true},
      {"POST", "/login?next=%2Fnews", true},
      {"POST", "http://127.0.0.1:8080/login", true},  // absolute form
      {"POST", "/log%69n", true},                     // the path as the site reads it
      {"POST", "/login/", false},
      {"POST", "/Login", false},
      {"POST", "/login%2F", false},
      {"POST", "//login", false},
      {"POST", "/other/login", false},
      {"POST", "/", false},
      {"post", "/login", false},
      {"PUT", "/login", false},
      {"GET", "/login", false},
  };
  for (const auto& c : cases) {
    // Read as a URI reference, "//login" names a host and has an empty path. The parsed view
    // points into c.target, which must stay alive.
    auto url = boost::urls::parse_uri_reference(c.target);
    ASSERT_TRUE(url) << c.target;
    EXPECT_EQ(isLoginSubmission(c.method, *url), c.expected) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace orvane
