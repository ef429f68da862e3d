// Whatever the Cookie lines, Set-Cookie line, name and value, the cookie rules read only
// well-formed cookies, and a rebuilt Cookie header reads back as the cookies it was built
// from, with the given one exactly once. Input: "<name>\0<value>\0<set-cookie line>\0<cookie
// lines separated by newlines>"; missing parts are empty.
#include "net/cookie.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace {

using orvane::net::Cookie;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool isToken(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isPlainValue(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == ';' || c == '\\') {
      return false;
    }
  }
  return true;
}

void checkWellFormed(const Cookie& cookie) {
  check(isToken(cookie.name));
  check(isPlainValue(cookie.value));
}

std::string_view nextPart(std::string_view& input) {
  const auto nul = input.find('\0');
  const std::string_view part = input.substr(0, nul);
  input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view name = nextPart(input);
  const std::string_view value = nextPart(input);
  const std::string_view setCookie = nextPart(input);
  std::vector<std::string_view> lines;
  for (std::string_view rest = input; !rest.empty();) {
    const auto newline = rest.find('\n');
    lines.push_back(rest.substr(0, newline));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
  }

  if (auto cookie = orvane::net::readSetCookie(setCookie)) {
    checkWellFormed(*cookie);
  }
  const std::vector<Cookie> cookies = orvane::net::readCookieLines(lines);
  for (const Cookie& cookie : cookies) {
    checkWellFormed(cookie);
  }

  const auto header = orvane::net::upsertedCookieHeader(lines, name, value);
  const std::string_view givenName = orvane::trimSpace(name);
  const std::string_view givenValue = orvane::trimSpace(value);
  check(header.has_value() == (!givenName.empty() && !givenValue.empty()));
  if (!header || !isToken(givenName) || !isPlainValue(givenValue)) {
    return 0;  // a cookie the rules could not read back is the caller's to avoid
  }
  // What the header should hold: the readable cookies, values trimmed, the given one in the
  // place of the first of its name (or last), once.
  std::vector<Cookie> expected;
  bool placed = false;
  for (const Cookie& cookie : cookies) {
    if (cookie.name == givenName) {
      if (!placed) {
        expected.push_back({std::string(givenName), std::string(givenValue)});
        placed = true;
      }
      continue;
    }
    expected.push_back({cookie.name, std::string(orvane::trimAsciiSpace(cookie.value))});
  }
  if (!placed) {
    expected.push_back({std::string(givenName), std::string(givenValue)});
  }
  const std::vector<Cookie> reread = orvane::net::readCookieLines({*header});
  check(reread.size() == expected.size());
  std::size_t given = 0;
  for (std::size_t i = 0; i < reread.size(); ++i) {
    check(reread[i].name == expected[i].name && reread[i].value == expected[i].value);
    given += reread[i].name == givenName ? 1 : 0;
  }
  check(given == 1);
  return 0;
}
