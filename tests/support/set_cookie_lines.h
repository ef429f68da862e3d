// A response header built from Set-Cookie lines, for the tests of what an answer does to the
// session.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <vector>

namespace orvane::testing {

// One Set-Cookie field per line, in order.
inline boost::beast::http::fields withSetCookies(const std::vector<std::string>& lines) {
  boost::beast::http::fields response;
  for (const auto& line : lines) {
    response.insert(boost::beast::http::field::set_cookie, line);
  }
  return response;
}

}  // namespace orvane::testing
