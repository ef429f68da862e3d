/*
 * Decides whether a response from the site ended the member's session and, if it did, has that
 * tenant's stored credentials cleared. noticeSignOut passes the response header to
 * sessionCookieChange, which finds the first session cookie line and weighs its value, Max-Age and
 * Expires; isMemberSignOut then adds the status to the verdict. A sign-out goes on to
 * forgetSignedOutMember, which hands the clearing to the blocking pool and logs a failure. The
 * judging functions keep no state and take the time as a parameter, so the same header and time
 * give the same answer.
 */
#include "session/sign_out.h"

#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "core/text.h"
#include "net/cookie.h"
#include "net/field_lines.h"
#include "session/credentials.h"
#include "session/session_cookie.h"

namespace orvane {

namespace {

std::optional<int> number(std::string_view digits, std::size_t minDigits, std::size_t maxDigits) {
  if (digits.size() < minDigits || digits.size() > maxDigits) {
    return std::nullopt;
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops without an error at the first character it cannot use, so the end check is
  // what turns down a token such as "12ab".
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// The colon stays inside a token so that a time arrives whole. The cast is needed because isalnum
// is undefined for negative char values, which bytes above 127 can be.
bool isDelimiter(char c) {
  const auto u = static_cast<unsigned char>(c);
  return !(std::isalnum(u) != 0 || c == ':');
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(int year, int month, int day) {
  // Years are counted from March, which puts a leap day at the end of its year and keeps the month
  // formula regular. For 1970-01-01 the year becomes 1969, era 4, yearOfEra 369, dayOfYear 306 and
  // dayOfEra 135080; 4 * 146097 + 135080 - 719468 gives 0.
  year -= month <= 2 ? 1 : 0;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int yearOfEra = year - era * 400;
  const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
}

struct SetCookieLine {
  std::string value;
  std::vector<std::pair<std::string, std::string>> attributes;  // names as written, values trimmed
};

std::optional<SetCookieLine> firstSessionLine(const boost::beast::http::fields& response) {
  for (const auto& line : net::fieldLines(response, boost::beast::http::field::set_cookie)) {
    const std::string_view text(line.value().data(), line.value().size());
    auto cookie = net::readSetCookie(text);
    // Lines that cannot be read or that name another cookie are passed over; the first match is
    // returned, so later session lines have no say.
    if (!cookie || cookie->name != kSessionCookieName) {
      continue;
    }
    SetCookieLine found{std::string(trimSpace(cookie->value)), {}};
    std::size_t at = text.find(';');
    while (at != std::string_view::npos) {
      const std::size_t next = text.find(';', at + 1);
      const std::string_view piece = text.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
      // An attribute without "=", such as "Secure", leaves `equals` at npos: the whole piece
      // becomes the name and the value stays empty.
      const std::size_t equals = piece.find('=');
      found.attributes.emplace_back(
          std::string(trimSpace(piece.substr(0, equals))),
          equals == std::string_view::npos ? std::string() : std::string(trimSpace(piece.substr(equals + 1))));
      at = next;
    }
    return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> cookieDateSeconds(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // Each part is taken from the first token that fits it, as browsers read cookie dates.
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && isDelimiter(text[at])) {
      ++at;
    }
    std::size_t end = at;
    while (end < text.size() && !isDelimiter(text[end])) {
      ++end;
    }
    const std::string_view token = text.substr(at, end - at);
    at = end;
    if (token.empty()) {
      continue;
    }
    // Two different colon positions mean at least two colons. A token that fails as a time, such
    // as "1:2:3:4", falls through to the other checks.
    if (!haveTime && token.find(':') != token.rfind(':')) {
      const std::size_t first = token.find(':');
      const std::size_t last = token.rfind(':');
      const auto h = number(token.substr(0, first), 1, 2);
      const auto m = number(token.substr(first + 1, last - first - 1), 1, 2);
      const auto s = number(token.substr(last + 1), 1, 2);
      if (h && m && s) {
        hour = *h;
        minute = *m;
        second = *s;
        haveTime = true;
        continue;
      }
    }
    // The day is tried before the year, so in "01-Jan-70" the 01 becomes the day and the 70, with
    // the day already taken, becomes the year. A four-digit year is too long to be mistaken for a
    // day.
    if (!haveDay) {
      if (const auto d = number(token, 1, 2)) {
        day = *d;
        haveDay = true;
        continue;
      }
    }
    if (!haveMonth && token.size() >= 3) {
      for (std::size_t m = 0; m < kMonths.size() && !haveMonth; ++m) {
        if (startsWithIgnoreAsciiCase(token, kMonths[m])) {
          month = static_cast<int>(m) + 1;
          haveMonth = true;
        }
      }
      if (haveMonth) {
        continue;
      }
    }
    if (!haveYear) {
      if (const auto y = number(token, 2, 4)) {
        // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
        year = *y < 70 ? *y + 2000 : *y < 100 ? *y + 1900 : *y;
        haveYear = true;
      }
    }
  }
  if (!haveTime || !haveDay || !haveMonth || !haveYear || day < 1 || day > 31 || year < 1601 || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

SessionCookieChange sessionCookieChange(const boost::beast::http::fields& response,
                                        std::chrono::system_clock::time_point now) {
  const auto line = firstSessionLine(response);
  if (!line) {
    return SessionCookieChange::kNone;
  }
  // An empty value ends the session whatever the attributes say, so they are not looked at.
  if (line->value.empty()) {
    return SessionCookieChange::kEnded;
  }
  // Max-Age wins over Expires, as browsers have it.
  std::optional<bool> expired;
  for (const auto& [name, value] : line->attributes) {
    if (equalsIgnoreAsciiCase(name, "max-age")) {
      std::int64_t seconds = 0;
      const std::string_view digits = value.starts_with('-') ? std::string_view(value).substr(1) : value;
      if (!digits.empty() && std::from_chars(digits.data(), digits.data() + digits.size(), seconds).ec == std::errc{}) {
        // Any negative number counts as expired, so "-1" and "0" both give true and "3600" gives
        // false. A value with no leading digits leaves `expired` unset, which lets Expires decide.
        // With several readable Max-Age attributes the last one stands.
        expired = value.starts_with('-') || seconds == 0;
      }
    }
  }
  if (!expired) {
    for (const auto& [name, value] : line->attributes) {
      if (equalsIgnoreAsciiCase(name, "expires")) {
        if (auto at = cookieDateSeconds(value)) {
          // A date equal to the current second already counts as expired. An unreadable date
          // changes nothing, and with neither attribute usable the cookie counts as set.
          expired = *at <= std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        }
      }
    }
  }
  return expired.value_or(false) ? SessionCookieChange::kEnded : SessionCookieChange::kSet;
}

// Redirects count as acceptance: a 302 that clears the cookie is a sign-out, while a 401 that
// clears it is not.
bool isMemberSignOut(unsigned status, SessionCookieChange change) {
  return change == SessionCookieChange::kEnded && status >= 200 && status < 400;
}

namespace {

struct CredentialClear {
  const appController& controller;
  std::string tenantKey;
  Status result;
  void operator()() { result = clearStoredLoginCredentialsFor(controller, tenantKey); }
};

}  // namespace

boost::asio::awaitable<void> forgetSignedOutMember(appController& controller, net::BlockingPool& blocking,
                                                   std::string tenantKey) {
  controller.logf("desktop sign out noticed for tenant {}", tenantKey);
  // The log line above reads tenantKey, so it has to come before this move.
  CredentialClear clear{controller, std::move(tenantKey), {}};
  co_await blocking.run(clear);
  if (!clear.result) {
    controller.logf("desktop credential clear failed: {}", clear.result.error());
  }
}

boost::asio::awaitable<void> noticeSignOut(appController& controller, net::BlockingPool& blocking,
                                           const boost::beast::http::response_header<>& answer, std::string tenantKey) {
  // `answer` is a reference and is read before the first suspension; it must stay alive until this
  // coroutine has been started, since an awaitable does not run until it is awaited.
  if (isMemberSignOut(answer.result_int(), sessionCookieChange(answer, std::chrono::system_clock::now()))) {
    co_await forgetSignedOutMember(controller, blocking, std::move(tenantKey));
  }
}

}  // namespace orvane
