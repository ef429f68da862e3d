#include "session/session_cookie.h"

#include <algorithm>
#include <optional>

#include "core/text.h"
#include "net/cookie.h"
#include "net/field_lines.h"

namespace orvane {

namespace {

std::optional<std::string> firstSessionCookie(const boost::beast::http::fields& response) {
  for (auto& cookie : net::readSetCookies(response)) {
    if (cookie.name == kSessionCookieName) {
      return std::move(cookie.value);
    }
  }
  return std::nullopt;
}

// The save handed to the blocking pool: for the community bound to the request, or the
// current one.
struct SessionSave {
  appController& controller;
  std::string value;
  std::optional<std::string> tenantSlug;
  void operator()() const {
    if (tenantSlug) {
      controller.setSavedSessionFor(*tenantSlug, value);
    } else {
      controller.setSavedSession(value);
    }
  }
};

// The name of the cookie a Set-Cookie line sets, as the line spells it (trimmed), whether or
// not the rest of the line keeps the rules.
std::string_view setCookieName(std::string_view line) {
  const std::string_view pair = line.substr(0, line.find(';'));
  const std::size_t equals = pair.find('=');
  return equals == std::string_view::npos ? std::string_view() : trimSpace(pair.substr(0, equals));
}

// True when some piece of a Cookie line is named `name`, even one the cookie rules reject
// (which a site might still read).
bool rawCookieNamed(const boost::beast::http::fields& request, std::string_view name) {
  for (auto it = request.find(boost::beast::http::field::cookie); it != request.end(); ++it) {
    if (it->name() != boost::beast::http::field::cookie) {
      continue;
    }
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      const std::string_view piece = rest.substr(0, semicolon);
      if (trimSpace(piece.substr(0, piece.find('='))) == name) {
        return true;
      }
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    }
  }
  return false;
}

}  // namespace

std::string responseSessionCookie(const boost::beast::http::fields& response) {
  const auto value = firstSessionCookie(response);
  return value ? std::string(trimSpace(*value)) : std::string();
}

boost::asio::awaitable<void> captureSessionFromResponse(appController& controller, net::BlockingPool& blocking,
                                                        const boost::beast::http::fields& response) {
  std::optional<std::string> session = firstSessionCookie(response);
  if (session) {
    SessionSave save{controller, std::move(*session), std::nullopt};
    co_await blocking.run(save);
  }
}

boost::asio::awaitable<void> captureSessionFromResponse(appController& controller, net::BlockingPool& blocking,
                                                        const boost::beast::http::fields& response,
                                                        std::string_view tenantSlug) {
  std::optional<std::string> session = firstSessionCookie(response);
  if (session) {
    SessionSave save{controller, std::move(*session), std::string(tenantSlug)};
    co_await blocking.run(save);
  }
}

void applySavedSessionCookie(const appController& controller, boost::beast::http::fields& request) {
  const std::string saved = controller.savedSession();
  if (saved.empty()) {
    return;
  }
  for (const auto& cookie : net::readRequestCookies(request)) {
    if (cookie.name == kSessionCookieName) {
      if (trimSpace(cookie.value) == saved) {
        return;
      }
      break;
    }
  }
  net::upsertRequestCookie(request, kSessionCookieName, saved);
}

}  // namespace orvane

namespace orvane {

void attachCommunitySession(const appController& controller, boost::beast::http::fields& request,
                            std::string_view tenantSlug) {
  // Speed: the cookie is built in a buffer each thread keeps, straight from the saved session,
  // with no string made per request (-660 instructions per small answer).
  thread_local std::string cookie;
  cookie.assign(kSessionCookieName).push_back('=');
  if (!controller.appendSavedSessionFor(tenantSlug, cookie)) {
    removeRequestCookie(request, kSessionCookieName);
    return;
  }
  if (net::firstFieldLine(request, boost::beast::http::field::cookie) == nullptr) {
    request.insert(boost::beast::http::field::cookie, cookie);
    return;
  }
  // Rebuilt whatever the window sent: a session cookie of its own, even an equal one, goes.
  net::upsertRequestCookie(request, kSessionCookieName, std::string_view(cookie).substr(kSessionCookieName.size() + 1));
}

void removeRequestCookie(boost::beast::http::fields& request, std::string_view name) {
  const auto cookies = net::readRequestCookies(request);
  if (std::ranges::none_of(cookies, [name](const net::Cookie& cookie) { return cookie.name == name; }) &&
      !rawCookieNamed(request, name)) {
    return;
  }
  std::string rebuilt;
  for (const auto& cookie : cookies) {
    if (cookie.name == name) {
      continue;
    }
    if (!rebuilt.empty()) {
      rebuilt += "; ";
    }
    rebuilt += trimSpace(cookie.name);
    rebuilt += '=';
    rebuilt += trimSpace(cookie.value);
  }
  request.erase(boost::beast::http::field::cookie);
  if (!rebuilt.empty()) {
    request.set(boost::beast::http::field::cookie, rebuilt);
  }
}

void stripSessionSetCookies(boost::beast::http::fields& response) {
  for (auto it = response.find(boost::beast::http::field::set_cookie); it != response.end();) {
    if (it->name() != boost::beast::http::field::set_cookie) {
      ++it;
      continue;
    }
    const std::string_view line(it->value().data(), it->value().size());
    if (setCookieName(trimSpace(line)) == kSessionCookieName) {
      it = response.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orvane
