/*
 * Signs the desktop app in to its site at need, by reusing the saved session or posting the stored
 * credentials. The entry point settles the site's address first, then loads the credentials, then
 * asks the site whether the saved session still holds, and logs in only when it doesn't. The
 * controller carries the state between these steps: it supplies the address and the saved session,
 * and receives the new one. Errors from the helpers are logged at the entry point and turned into
 * an outcome, so its caller sees no error text.
 */
#include "session/auto_login.h"

#include "core/text.h"
#include "net/cookie.h"
#include "net/desktop_marker.h"
#include "net/form.h"
#include "net/http_client.h"
#include "session/session_cookie.h"

namespace orvane {

namespace {

namespace http = boost::beast::http;

// The base address the endpoint paths are appended to: trimmed, without trailing "/".
std::string siteBase(std::string_view upstreamURL) {
  // Trimming comes first, since a trailing space would hide the slashes from the loop. An address
  // of slashes alone ends up empty, which both requests below treat as missing.
  std::string_view base = trimSpace(upstreamURL);
  while (base.ends_with('/')) {
    base.remove_suffix(1);
  }
  return std::string(base);
}

net::HttpClient siteClient(std::chrono::milliseconds timeout) {
  net::HttpClient client;
  client.timeout = timeout;
  client.followRedirects = false;  // a redirect is the answer, and its cookies count
  client.keepBodyBytes = 0;        // read to its end and dropped
  return client;
}

}  // namespace

// Developer mode wins over a configured tenant. An empty string is a success meaning there is no
// site to sign in to, distinct from an error.
Result<std::string> autoLoginUpstreamURL(const appController& controller, std::string_view defaultUpstreamURL) {
  if (controller.developerMode) {
    return std::string(trimSpace(defaultUpstreamURL));
  }
  if (controller.isTenantConfigured()) {
    return controller.currentHostedDesktopAppURL();
  }
  return std::string();
}

// Three results: true when the site accepts the session, false when it turns it down or there is
// nothing to ask with, and an error when the question got no clear answer.
Result<bool> savedSessionStillValid(std::string_view upstreamURL, std::string_view sessionID) {
  const std::string base = siteBase(upstreamURL);
  const std::string_view session = trimSpace(sessionID);
  if (base.empty() || session.empty()) {
    return false;
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/mobile/ping";
  request.headers.insert(http::field::cache_control, "no-store");
  request.headers.insert(net::kDesktopMarkerHeader, net::kDesktopMarkerValue);
  net::upsertRequestCookie(request.headers, kSessionCookieName, session);

  auto response = siteClient(kSessionValidationTimeout).send(request);
  if (!response) {
    return fail(std::move(response.error()));
  }
  switch (response->status) {
    case 200:
    case 204:
      return true;
    // Redirects arrive here as they are because the client doesn't follow them; followed, a 302
    // would be judged by its target's status.
    case 302:
    case 303:
    case 401:
    case 403:
      return false;
    default:
      return fail(errorf("unexpected status {} while validating saved desktop session", response->status));
  }
}

Result<std::string> performCredentialLogin(std::string_view upstreamURL, const storedLoginCredentials& credentials) {
  const std::string base = siteBase(upstreamURL);
  // Only the identifier is trimmed. The password is sent exactly as stored, as spaces may belong
  // to it.
  const std::string_view identifier = trimSpace(credentials.Identifier);
  if (base.empty() || identifier.empty() || credentials.Password.empty()) {
    return fail(makeError("desktop login credentials are incomplete"));
  }
  net::FormValues form;
  form.add("email", std::string(identifier));
  form.add("next", "/news");
  form.add("password", credentials.Password);
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/login";
  request.headers.insert(http::field::content_type, "application/x-www-form-urlencoded");
  request.headers.insert(http::field::cache_control, "no-store");
  request.headers.insert(net::kDesktopMarkerHeader, net::kDesktopMarkerValue);
  request.body = net::encodeForm(form);

  auto response = siteClient(kCredentialLoginTimeout).send(request);
  if (!response) {
    return fail(std::move(response.error()));
  }
  // The session the answer sets, read by the same rules as the proxy's.
  std::string session = responseSessionCookie(response->headers);
  // The cookie alone decides: a 302 that sets a session succeeds, a 200 without one fails.
  if (session.empty()) {
    return fail(errorf("login did not return a session cookie (status {})", response->status));
  }
  return session;
}

AutoLoginOutcome attemptAutoLogin(appController& controller, std::string_view defaultUpstreamURL,
                                  const StoredCredentialLoader& loadCredentials) {
  auto upstream = autoLoginUpstreamURL(controller, defaultUpstreamURL);
  if (!upstream) {
    controller.logf("desktop auto login upstream resolution failed: {}", upstream.error());
    return AutoLoginOutcome::kFailed;
  }
  if (upstream->empty()) {
    return AutoLoginOutcome::kNothingToDo;
  }

  auto credentials = loadCredentials(controller);
  if (!credentials) {
    controller.logf("desktop credential load failed: {}", credentials.error());
    return AutoLoginOutcome::kFailed;
  }
  // Checked ahead of the login, which would report the same gap as an error; here it just means
  // nothing is stored to sign in with.
  if (trimSpace(credentials->Identifier).empty() || credentials->Password.empty()) {
    return AutoLoginOutcome::kNothingToDo;
  }

  if (const std::string saved = controller.savedSession(); !saved.empty()) {
    auto valid = savedSessionStillValid(*upstream, saved);
    if (valid && *valid) {
      return AutoLoginOutcome::kStillSignedIn;
    }
    if (!valid) {
      controller.logf("desktop session validation failed: {}", valid.error());
    }
    // Reached after a refusal and after a failed check alike, so a 401 and a timeout both lead to
    // a fresh login. If that fails too, no saved session remains.
    controller.setSavedSession("");
  }

  auto session = performCredentialLogin(*upstream, *credentials);
  if (!session) {
    controller.logf("desktop auto login failed: {}", session.error());
    return AutoLoginOutcome::kFailed;
  }
  controller.setSavedSession(*session);
  controller.logf("desktop auto login succeeded for tenant {}", credentialTenantKey(controller));
  return AutoLoginOutcome::kSignedIn;
}

}  // namespace orvane
