/*
 * Builds error values and walks their cause chains; wrapping copies the system code outward and
 * keeps the inner error whole.
 */
#include "core/error.h"

#include <cctype>
#include <cstring>

namespace orvane {

bool Error::is(std::errc condition) const {
  for (const Error* e = this; e != nullptr; e = e->cause.get()) {
    // A zero code means no system error and is passed over, so the search goes on to the cause.
    if (e->code && e->code == condition) {
      return true;
    }
  }
  return false;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause) {
    e = e->cause.get();
  }
  return *e;
}

Error makeError(std::string message) { return Error{std::move(message), nullptr, {}}; }

Error systemError(std::error_code code) {
  std::string text = code.message();
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error{std::move(text), nullptr, code};
}

Error systemError(int errnum) { return systemError(std::error_code(errnum, std::generic_category())); }

Error wrap(Error cause, std::string prefix) {
  Error out;
  // The message and code are copied before `cause` is moved into the shared pointer below.
  out.message = std::move(prefix) + ": " + cause.message;
  out.code = cause.code;
  out.cause = std::make_shared<const Error>(std::move(cause));
  return out;
}

}  // namespace orvane
