#include "session/login_capture.h"

#include <mutex>

#include "community/names.h"
#include "core/text.h"
#include "net/form.h"
#include "session/credentials.h"

namespace orvane {

namespace {

constexpr std::string_view kBadEscape = "invalid URL escape";

std::mutex saverMutex;
LoginCredentialSaver& saverSlot() {
  static LoginCredentialSaver saver;
  return saver;
}

LoginCredentialSaver currentSaver() {
  const std::lock_guard lock(saverMutex);
  return saverSlot();
}

Error oversizedBodyError() { return errorf("sign-in body is larger than {} bytes", kMaxLoginBodyBytes); }

// The form parser quotes the bad escape, a piece of what may be the password: the log gets
// only what kind of fault it was.
Error formError(const Error& parse) {
  const std::string what = parse.message.starts_with(kBadEscape) ? std::string(kBadEscape) : parse.message;
  return errorf("could not parse the sign-in form: {}", what);
}

// The save handed to the blocking pool. The credential store files everything under the
// current community, so it is given a stand-in whose current community is the one the sign-in
// was sent to, whatever the member has chosen since.
struct CredentialSave {
  const appController& controller;
  const capturedLoginSubmission& submission;
  std::string_view tenantSlug;
  Status result;
  void operator()() {
    const auto community = controller.standInFor(tenantSlug);
    const LoginCredentialSaver saver = currentSaver();
    result = saver ? saver(*community, submission.Identifier, submission.Password)
                   : saveStoredLoginCredentials(*community, submission.Identifier, submission.Password);
  }
};

}  // namespace

bool isLoginSubmission(std::string_view method, const boost::urls::url_view_base& url) {
  return method == "POST" && url.path() == "/login";
}

boost::asio::awaitable<Status> captureLoginSubmission(const boost::urls::url_view_base& url,
                                                      net::OutgoingRequest& request, LoginCapture& capture) {
  if (request.body == nullptr || !isLoginSubmission(request.header.method_string(), url)) {
    co_return Status{};
  }
  // Known to be too large: it streams on without being held at all.
  if (request.contentLength && *request.contentLength > kMaxLoginBodyBytes) {
    co_return fail(oversizedBodyError());
  }
  net::BodyReader& windowBody = *request.body;
  std::string bytes;
  auto read = co_await net::readWholeBody(windowBody, bytes, kMaxLoginBodyBytes);
  if (!read) {
    // What was read goes first, then the rest of the window's body (or its failure again), so
    // the site gets exactly what the window sent and the framing checks still apply.
    capture.forwardedBody = std::make_unique<net::PrefixedBody>(std::move(bytes), windowBody);
    request.body = capture.forwardedBody.get();
    co_return fail(read.error().is(std::errc::message_size) ? oversizedBodyError()
                                                            : wrap(read.error(), "could not read the sign-in body"));
  }

  auto form = net::parseForm(bytes);
  request.contentLength = bytes.size();
  request.header.erase(net::http::field::trailer);  // the body now goes with its length
  capture.forwardedBody = std::make_unique<net::StringBodyReader>(std::move(bytes));
  request.body = capture.forwardedBody.get();
  if (!form) {
    co_return fail(formError(form.error()));
  }
  std::string identifier(trimSpace(form->first("email")));
  std::string password(form->first("password"));
  if (!identifier.empty() && !password.empty()) {
    capture.submission = capturedLoginSubmission{std::move(identifier), std::move(password)};
  }
  co_return Status{};
}

boost::asio::awaitable<void> saveCapturedLogin(appController& controller, net::BlockingPool& blocking,
                                               const std::optional<capturedLoginSubmission>& submission,
                                               std::string_view session, std::string_view tenantSlug) {
  if (!submission || session.empty()) {
    co_return;
  }
  const std::string tenantKey = tenantSessionKey(tenantSlug, controller.baseDomain);
  CredentialSave save{controller, *submission, tenantSlug, {}};
  co_await blocking.run(save);
  if (!save.result) {
    controller.logf("desktop credential save failed: {}", save.result.error());
  } else {
    controller.logf("desktop sign in captured and stored for tenant {}", tenantKey);
  }
}

LoginCredentialSaver replaceLoginCredentialSaverForTests(LoginCredentialSaver saver) {
  const std::lock_guard lock(saverMutex);
  return std::exchange(saverSlot(), std::move(saver));
}

}  // namespace orvane
