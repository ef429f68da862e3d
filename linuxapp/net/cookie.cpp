/*
 * Splits cookie lines at semicolons and checks each piece's name and value, so one bad piece costs
 * just itself and not the line. The request and Set-Cookie readers share the same pair parser, but
 * a Set-Cookie line must have an equals sign and is read no further than its first semicolon.
 * Setting a request cookie parses the existing lines, writes a new header from the result and puts
 * it in place of the old lines.
 */
#include "net/cookie.h"

#include "core/text.h"
#include "net/field_lines.h"

namespace orvane::net {

namespace http = boost::beast::http;

namespace {

// The characters that HTTP allows in a token; spaces, separators such as "=" and ";", and bytes
// above ASCII are not among them.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (!isTokenChar(c)) {
      return false;
    }
  }
  return true;
}

// The value without one pair of wrapping double quotes; nullopt when a byte is not allowed in
// a cookie value.
std::optional<std::string> readCookieValue(std::string_view raw) {
  // The size check keeps a lone quote from counting as both ends of a pair. It stays in the text
  // and is rejected below, as is a quote inside the value.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == ';' || c == '\\') {
      return std::nullopt;
    }
  }
  return std::string(raw);
}

// One "name=value" piece (or a bare name), already trimmed; nullopt when it breaks the rules.
std::optional<Cookie> readCookiePair(std::string_view piece, bool needsEquals) {
  const auto equals = piece.find('=');
  if (equals == std::string_view::npos && needsEquals) {
    return std::nullopt;
  }
  // Without an equals sign `equals` is npos, and substr then takes the whole piece as the name.
  // The split is at the first sign, so "a=b=c" is the name "a" with the value "b=c".
  const std::string_view name = trimAsciiSpace(piece.substr(0, equals));
  if (!isToken(name)) {
    return std::nullopt;
  }
  auto value = readCookieValue(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
  if (!value) {
    return std::nullopt;
  }
  return Cookie{std::string(name), std::move(*value)};
}

// The views point into the request's own fields, so they are valid only until those Cookie lines
// are changed or removed.
std::vector<std::string_view> cookieLines(const http::fields& request) {
  std::vector<std::string_view> lines;
  for (const auto& line : fieldLines(request, http::field::cookie)) {
    lines.emplace_back(line.value().data(), line.value().size());
  }
  return lines;
}

}  // namespace

std::vector<Cookie> readCookieLines(const std::vector<std::string_view>& lines) {
  std::vector<Cookie> cookies;
  for (const std::string_view line : lines) {
    std::string_view rest = trimAsciiSpace(line);
    for (;;) {
      const auto semicolon = rest.find(';');
      const std::string_view piece = trimAsciiSpace(rest.substr(0, semicolon));
      // Empty pieces, as in "a=1;; b=2" or after a closing semicolon, are passed over.
      if (!piece.empty()) {
        if (auto cookie = readCookiePair(piece, false)) {
          cookies.push_back(std::move(*cookie));
        }
      }
      if (semicolon == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(semicolon + 1);
    }
  }
  return cookies;
}

std::vector<Cookie> readRequestCookies(const http::fields& request) { return readCookieLines(cookieLines(request)); }

std::optional<Cookie> readSetCookie(std::string_view line) {
  const std::string_view trimmed = trimAsciiSpace(line);
  // When there is no semicolon, find gives npos and the whole line is the pair.
  const std::string_view firstPair = trimAsciiSpace(trimmed.substr(0, trimmed.find(';')));
  return readCookiePair(firstPair, true);
}

std::vector<Cookie> readSetCookies(const http::fields& response) {
  std::vector<Cookie> cookies;
  for (const auto& line : fieldLines(response, http::field::set_cookie)) {
    if (auto cookie = readSetCookie(std::string_view(line.value().data(), line.value().size()))) {
      cookies.push_back(std::move(*cookie));
    }
  }
  return cookies;
}

std::optional<std::string> upsertedCookieHeader(const std::vector<std::string_view>& lines, std::string_view name,
                                                std::string_view value) {
  name = trimSpace(name);
  value = trimSpace(value);
  if (name.empty() || value.empty()) {
    return std::nullopt;
  }
  std::string header;
  // Two more bytes per line leave room for a "; ". Setting b to 2 beside the line "a=1" reserves 3
  // + 3 + 2 = 8 bytes, the length of "a=1; b=2".
  std::size_t room = name.size() + 1 + value.size();  // room for all of it at once, as a rule
  for (const auto line : lines) {
    room += line.size() + 2;
  }
  header.reserve(room);
  const auto append = [&header](std::string_view cookieName, std::string_view cookieValue) {
    if (!header.empty()) {
      header += "; ";
    }
    header.append(cookieName).append("=").append(cookieValue);
  };
  bool placed = false;
  // The first cookie of that name gets the new value and later duplicates are dropped: setting a
  // to 9 in "a=1; b=2; a=3" gives "a=9; b=2". The others are written from their parsed parts, so
  // wrapping quotes are gone and a bare name gains an equals sign.
  for (const Cookie& cookie : readCookieLines(lines)) {
    const std::string_view cookieName = trimSpace(cookie.name);
    if (cookieName.empty()) {
      continue;
    }
    if (cookieName == name) {
      if (!placed) {
        append(name, value);
        placed = true;
      }
      continue;
    }
    append(cookieName, trimSpace(cookie.value));
  }
  // A name that no line held goes at the end.
  if (!placed) {
    append(name, value);
  }
  return header;
}

void upsertRequestCookie(http::fields& request, std::string_view name, std::string_view value) {
  const auto lines = cookieLines(request);
  // The new header is a string of its own, finished before the request changes, because `lines`
  // points into the fields that set() replaces.
  auto header = upsertedCookieHeader(lines, name, value);
  if (!header) {
    return;
  }
  if (lines.empty()) {
    request.insert(http::field::cookie, *header);  // nothing to replace
  } else {
    request.set(http::field::cookie, *header);
  }
}

}  // namespace orvane::net
