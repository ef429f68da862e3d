#include "session/session_cookie.h"

#include <optional>

#include "core/text.h"
#include "net/cookie.h"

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

// The save handed to the blocking pool.
struct SessionSave {
  appController& controller;
  std::string value;
  void operator()() const { controller.setSavedSession(value); }
};

}  // namespace

std::string responseSessionCookie(const boost::beast::http::fields& response) {
  const auto value = firstSessionCookie(response);
  return value ? std::string(trimSpace(*value)) : std::string();
}

boost::asio::awaitable<void> captureSessionFromResponse(appController& controller, net::BlockingPool& blocking,
                                                        const boost::beast::http::fields& response) {
  std::optional<std::string> session = firstSessionCookie(response);
  if (session) {
    SessionSave save{controller, std::move(*session)};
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
