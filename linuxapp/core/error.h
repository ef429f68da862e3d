// Error values for the whole app: a message, the cause it wraps (kept whole, so callers can
// still ask what kind of failure it was) and, at the root, the system error code if any.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace orvane {

struct Error {
  std::string message;                 // the whole text, the causes' messages included
  std::shared_ptr<const Error> cause;  // the wrapped error, or null
  std::error_code code;                // the system error at the root of the chain, if any

  // True when this error or any error it wraps carries `condition`.
  [[nodiscard]] bool is(std::errc condition) const;
  // The innermost error of the chain.
  [[nodiscard]] const Error& root() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A plain error with a message.
Error makeError(std::string message);

template <class... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return makeError(fmt::format(format, std::forward<Args>(args)...));
}

// An error for a failed system call: its message is the lower-case system text,
// e.g. "no such file or directory".
Error systemError(int errnum);
Error systemError(std::error_code code);

// "<prefix>: <cause>", keeping the cause: the shape of every message that wraps another.
Error wrap(Error cause, std::string prefix);

template <class... Args>
Error wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace orvane

template <>
struct fmt::formatter<orvane::Error> : fmt::formatter<std::string_view> {
  auto format(const orvane::Error& error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message, ctx);
  }
};
