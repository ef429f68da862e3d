/*
 * Answers requests for the app's own paths on the proxy and hands anything else back to the caller
 * as nullopt. handleLocalDesktopRoute decodes the path and picks one of three answers: the JSON
 * address preview, the JSON sign-in state, or the community page, where a GET renders and a POST
 * changes something first. Form fields are gathered from body and query into one net::FormValues,
 * and choices go to the appController, which keeps the selection and the recent list; nothing is
 * stored here. Each answer sent through the public handlers gets the framing headers last.
 */
#include "proxy/local_route.h"

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "community/names.h"
#include "core/text.h"
#include "net/form.h"
#include "session/background_sign_in.h"

namespace orvane {
namespace {

constexpr std::string_view kReadFailedMessage = "Could not read that community name. Please try again.";
constexpr std::string_view kRemoveFailedMessage = "Could not remove that community just now. Please try again.";
constexpr std::string_view kSaveFailedMessage = "Could not save that community just now. Please try again.";

// The same ceiling a web server puts on a form body it parses.
constexpr std::size_t kMaxFormBody = 10 << 20;
// No community name comes near this; a longer one would only bloat the settings file and
// every page that shows it.
constexpr std::size_t kMaxCommunityInput = 1024;

// The request target as a URL: its decoded path and raw query, or nothing when the path is not
// a URL path. The query is taken as it is; a bad escape in it only fails the form parse.
struct RequestURL {
  std::string path;
  // A view into the target passed to requestURL, unlike the owned path, so a RequestURL must not
  // outlive the request it came from.
  std::string_view query;
};

// Cuts at the first '?' before parsing, so a malformed query cannot make the path unreadable:
// "/__desktop/tenant?community=a%2" gives the path "/__desktop/tenant" and the query
// "community=a%2". Without a '?' the whole target is parsed and the query is empty.
std::optional<RequestURL> requestURL(std::string_view target) {
  const std::size_t question = target.find('?');
  auto parsed = boost::urls::parse_uri_reference(target.substr(0, question));
  if (!parsed) {
    return std::nullopt;
  }
  return RequestURL{std::string(parsed->path()),
                    question == std::string_view::npos ? std::string_view{} : target.substr(question + 1)};
}

bool isFormBody(const http::request<http::string_body>& request) {
  const auto contentType = request.find(http::field::content_type);
  if (contentType == request.end()) {
    return false;
  }
  const std::string_view value(contentType->value().data(), contentType->value().size());
  // Parameters after the ';' are dropped before comparing, so "application/x-www-form-urlencoded;
  // charset=UTF-8" still counts as a form.
  return equalsIgnoreAsciiCase(trimSpace(value.substr(0, value.find(';'))), "application/x-www-form-urlencoded");
}

// The request's fields: for a POST the posted form body first, then the query. Fields that
// could be read are kept even when the result is an error.
Status readRequestForm(const http::request<http::string_body>& request, const RequestURL& url, net::FormValues& form) {
  Status status;
  if (request.method() == http::verb::post && isFormBody(request)) {
    // An oversized body is left unparsed, but the query is still read below, so an error page can
    // keep the mode and return path given there.
    if (request.body().size() > kMaxFormBody) {
      status = fail(makeError("request body too large"));
    } else {
      status = net::appendFormFields(request.body(), form);
    }
  }
  // The first error wins: a query error is reported only when the body gave none.
  if (auto query = net::appendFormFields(url.query, form); !query && status) {
    status = std::move(query);
  }
  return status;
}

// Version and keep-alive follow the request, so the connection can go on being used.
// prepare_payload sets the length for the empty body; callers may still add headers afterwards,
// but not a body.
http::response<http::string_body> emptyResponse(const http::request<http::string_body>& request, http::status status) {
  http::response<http::string_body> response(status, request.version());
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

TenantSelectionPage pageData(const appController& controller, bool settingsMode, std::string returnPath,
                             std::string_view errorMessage) {
  TenantSelectionPage page;
  page.settingsMode = settingsMode;
  page.returnPath = std::move(returnPath);
  const std::string& baseDomain = controller.baseDomain;
  page.currentSlug = controller.currentTenantSlug();
  page.currentLabel = communityDisplayLabel(page.currentSlug, baseDomain);
  page.previewHost = communityHostLabel(page.currentSlug, baseDomain);
  page.baseDomain = baseDomain;
  for (std::string& slug : controller.recentTenants()) {
    RecentCommunityItem item;
    item.label = communityDisplayLabel(slug, baseDomain);
    item.host = communityHostLabel(slug, baseDomain);
    // The entry is normalized before the comparison, so one stored in another spelling is still
    // marked as the current community.
    item.current = normalizeTenantSlugInput(slug, baseDomain) == page.currentSlug;
    // Moved last, because the label, the host and the comparison above still read the slug.
    item.slug = std::move(slug);
    page.recent.push_back(std::move(item));
  }
  page.errorMessage = errorMessage;
  return page;
}

}  // namespace

bool isLocalDesktopRoute(std::string_view target) {
  // The decoded path can be the local one only when the text holds it as it is, or an escape.
  const std::string_view beforeQuery = target.substr(0, target.find('?'));
  // A cheap test that spares ordinary site requests the URL parse. The preview and session paths
  // both begin with the page's path, so one search covers all three. "/__desktop/ten%61nt" passes
  // because of its '%' and is decoded below to the page's path.
  if (!beforeQuery.contains(kLocalDesktopPath) && !beforeQuery.contains('%')) {
    return false;
  }
  const auto url = requestURL(target);
  return url && (url->path == kLocalDesktopPath || url->path == kTenantPreviewPath || url->path == kSessionCheckPath);
}

std::string tenantPreviewJSON(std::string_view typed, std::string_view baseDomain) {
  // A name over 1024 bytes is cut here and the start of it previewed, while a POST with such a
  // name is refused.
  const std::string slug =
      normalizeTenantSlugInput(typed.substr(0, std::min(typed.size(), kMaxCommunityInput)), baseDomain);
  HostedSiteBase site = hostedSiteBaseFromEnvironment();
  // Replaces the base domain taken from the environment with the caller's, so the address and the
  // normalized slug rest on the same domain.
  site.baseDomain = baseDomain;
  auto address = hostedDesktopAppURLForTenant(slug, site);
  nlohmann::json answer = {{"community", slug},
                           {"address", address ? *address : "https://" + communityHostLabel(slug, baseDomain)}};
  return answer.dump();
}

bool isDesktopLocalPath(const boost::urls::url_view_base& url) {
  const std::string path = url.path();
  // The second test includes the trailing slash, so a site path such as "/__desktop-help" is not
  // mistaken for a local one.
  return path == "/__desktop" || path.starts_with("/__desktop/");
}

http::response<http::string_body> serveTenantSelectionPage(const appController& controller,
                                                           const http::request<http::string_body>* request,
                                                           std::string_view errorMessage) {
  bool settingsMode = false;
  std::string returnPath = "/";
  if (request) {
    if (const auto url = requestURL(request->target())) {
      // Read errors do not matter here: whatever could be read decides the mode and the way back.
      net::FormValues form;
      (void)readRequestForm(*request, *url, form);
      settingsMode = form.first("settings") == "1";
      returnPath = sanitizeLocalReturnPath(form.first("return_to"));
    }
  }

  // 11 is Beast's number for HTTP/1.1, used when there is no request to follow.
  http::response<http::string_body> response(http::status::ok, request ? request->version() : 11);
  // The page shows the current and recent communities, so a stored copy would be wrong after a
  // switch or a removal.
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.body() = renderTenantSelectionPage(pageData(controller, settingsMode, returnPath, errorMessage));
  if (request) {
    response.keep_alive(request->keep_alive());
  }
  // Has to follow the body, whose size it turns into the Content-Length.
  response.prepare_payload();
  return response;
}

namespace {

// Only the site's own pages (on the proxy's origin) may frame the page: a foreign page could
// otherwise frame it and trick the member into a click.
void refuseForeignFraming(http::response<http::string_body>& response) {
  response.set(http::field::x_frame_options, "SAMEORIGIN");
  response.set("Content-Security-Policy", "frame-ancestors 'self'");
}

http::response<http::string_body> jsonResponse(const http::request<http::string_body>& request, std::string body) {
  http::response<http::string_body> response(http::status::ok, request.version());
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

http::response<http::string_body> methodNotAllowed(const http::request<http::string_body>& request,
                                                   std::string_view allowed) {
  auto response = emptyResponse(request, http::status::method_not_allowed);
  response.set(http::field::allow, allowed);
  return response;
}

http::response<http::string_body> answerTenantPreview(const http::request<http::string_body>& request,
                                                      const RequestURL& url, std::string_view baseDomain) {
  if (request.method() != http::verb::get) {
    return methodNotAllowed(request, "GET");
  }
  net::FormValues form;
  (void)net::appendFormFields(url.query, form);  // a bad escape previews what could be read
  return jsonResponse(request, tenantPreviewJSON(form.first("community"), baseDomain));
}

// GET only reports, while POST first asks for a sign-in and then reports. With no background
// sign-in available the answer is {"busy":false}, and the offline page that asked reloads at once.
http::response<http::string_body> answerSessionCheck(const http::request<http::string_body>& request) {
  if (request.method() != http::verb::get && request.method() != http::verb::post) {
    return methodNotAllowed(request, "GET, POST");
  }
  bool busy = false;
  if (auto signIn = appBackgroundSignIn()) {
    if (request.method() == http::verb::post) {
      // Asked before busy is read, so the answer to this POST can already take the new request
      // into account.
      requestBackgroundSignIn(*signIn);
    }
    busy = backgroundSignInBusy(*signIn);
  }
  return jsonResponse(request, nlohmann::json{{"busy", busy}}.dump());
}

std::optional<http::response<http::string_body>> answerLocalDesktopRoute(
    appController& controller, const http::request<http::string_body>& request) {
  const auto url = requestURL(request.target());
  if (url && url->path == kTenantPreviewPath) {
    return answerTenantPreview(request, *url, controller.baseDomain);
  }
  if (url && url->path == kSessionCheckPath) {
    return answerSessionCheck(request);
  }
  if (!url || url->path != kLocalDesktopPath) {
    return std::nullopt;
  }

  // From here on the path is the community page's own; the two JSON endpoints have been answered
  // above.
  switch (request.method()) {
    case http::verb::get:
      return serveTenantSelectionPage(controller, &request, "");
    case http::verb::post:
      break;
    default: {
      auto response = emptyResponse(request, http::status::method_not_allowed);
      response.set(http::field::allow, "GET, POST");
      return response;
    }
  }

  net::FormValues form;
  // readRequestForm must run first, as it fills the form that the length test reads. A bad escape
  // in the query alone is enough to refuse the post, and an overlong name is refused rather than
  // cut, so no shortened name is ever saved.
  if (!readRequestForm(request, *url, form) || form.first("community").size() > kMaxCommunityInput) {
    return serveTenantSelectionPage(controller, &request, kReadFailedMessage);
  }

  // Any other action value falls through to choosing a community.
  if (equalsIgnoreAsciiCase(trimSpace(form.first("action")), "remove_recent")) {
    if (auto removed = controller.removeRecentTenant(form.first("community")); !removed) {
      controller.logf("desktop tenant history remove failed: {}", removed.error());
      return serveTenantSelectionPage(controller, &request, kRemoveFailedMessage);
    }
    // Rendered after the removal, so pageData asks the controller for the list again and the page
    // shows its new state.
    return serveTenantSelectionPage(controller, &request, "");
  }

  // The result carries two separate facts: status tells whether the save worked, and changed only
  // decides whether a switch is logged. Choosing the current community again still ends in the
  // redirect.
  const auto selection = controller.updateTenantSelection(form.first("community"));
  if (!selection.status) {
    controller.logf("desktop tenant save failed: {}", selection.status.error());
    return serveTenantSelectionPage(controller, &request, kSaveFailedMessage);
  }
  if (selection.changed) {
    controller.logf("desktop community changed to tenant {}", tenantSessionKey(selection.slug, controller.baseDomain));
  }
  // A 303 makes the browser fetch the return path with a GET, so reloading the page it lands on
  // does not post the form again. The path comes from the form and is therefore sanitized before
  // it goes into Location.
  auto response = emptyResponse(request, http::status::see_other);
  response.set(http::field::location, localRedirectLocation(sanitizeLocalReturnPath(form.first("return_to"))));
  return response;
}

}  // namespace

http::response<http::string_body> answerUnreadableLocalPost(const appController& controller,
                                                            const http::request<http::string_body>& request) {
  // The body is empty here, so the mode and the return path can come from the query alone. This
  // answer bypasses handleLocalDesktopRoute, hence the framing headers are set separately below.
  auto response = serveTenantSelectionPage(controller, &request, kReadFailedMessage);
  refuseForeignFraming(response);
  return response;
}

// Adds the framing headers in one place, so that redirects, JSON and 405 answers carry them as
// well as the page. A path that is not local stays nullopt and untouched.
std::optional<http::response<http::string_body>> handleLocalDesktopRoute(
    appController& controller, const http::request<http::string_body>& request) {
  auto response = answerLocalDesktopRoute(controller, request);
  if (response) {
    refuseForeignFraming(*response);
  }
  return response;
}

}  // namespace orvane
