/*
 * Translates between URL-encoded text and a list of name and value pairs. Reading runs through
 * `appendFormFields`, which cuts the text at "&" and hands both halves of a pair to
 * `unescapeFormComponent`; `parseForm` is the strict variant that drops the partly filled form on
 * an error. Writing goes the other way, through `encodeForm` and `escapeFormComponent`. Lookups
 * scan the list in order, so the first of several equal names wins.
 */
#include "net/form.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/text.h"

namespace orvane::net {
namespace {

// Gives -1 for a character that is no hexadecimal digit, which the decoder takes as a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string_view FormValues::first(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

bool FormValues::has(std::string_view name) const {
  return std::ranges::any_of(fields, [&](const auto& field) { return field.first == name; });
}

Result<std::string> unescapeFormComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape cut off by the end of the text counts as a bad digit, so "abc%4" fails without
      // reading past the end. "%4a" gives 4 * 16 + 10 = 74, the letter "J".
      const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return fail(errorf("invalid URL escape {}", quote(text.substr(i, 3))));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapeFormComponent(std::string_view text) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, options);
}

Status appendFormFields(std::string_view text, FormValues& into) {
  Status status;
  // `status` tests true only while no error is stored, so later errors are dropped.
  const auto keepFirst = [&](Error error) {
    if (status) {
      status = fail(std::move(error));
    }
  };
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // A ";" once separated pairs too; reading it either way would let two parsers of the same
    // request disagree about its fields, so it is refused.
    if (pair.find(';') != std::string_view::npos) {
      keepFirst(makeError("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) {
      continue;
    }
    const std::size_t eq = pair.find('=');
    // Without "=", `eq` is npos and the whole pair becomes the name, with an empty value.
    auto name = unescapeFormComponent(pair.substr(0, eq));
    if (!name) {
      keepFirst(std::move(name.error()));
      continue;
    }
    auto value = unescapeFormComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) {
      keepFirst(std::move(value.error()));
      continue;
    }
    into.add(std::move(*name), std::move(*value));
  }
  return status;
}

Result<FormValues> parseForm(std::string_view text) {
  FormValues form;
  if (auto status = appendFormFields(text, form); !status) {
    return fail(std::move(status.error()));
  }
  return form;
}

std::string encodeForm(const FormValues& form) {
  // Sorting a copy leaves the caller's fields in the order they were read.
  auto fields = form.fields;
  std::ranges::stable_sort(fields, {}, &std::pair<std::string, std::string>::first);
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) {
      out += '&';
    }
    out += escapeFormComponent(name);
    out += '=';
    out += escapeFormComponent(value);
  }
  return out;
}

}  // namespace orvane::net
