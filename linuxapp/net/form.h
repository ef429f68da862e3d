// URL-encoded forms: the bodies of posted forms and the queries of request targets.
// Parsing follows the usual web-server rules: pairs separated by "&", name and value split at
// the first "=", "+" read as a space, percent escapes decoded; a malformed escape or a ";"
// in a pair is an error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orvane::net {

// The fields of a form in the order they were read; a name may repeat.
struct FormValues {
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of `name`, or "" when the form has no such field.
  [[nodiscard]] std::string_view first(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
  void add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }
};

// Decodes one form component: "+" is a space, "%xx" a byte. A "%" not followed by two
// hexadecimal digits is an error ("invalid URL escape " and the quoted escape).
Result<std::string> unescapeFormComponent(std::string_view text);

// Encodes one form component or query value: letters, digits, "-", "_", "." and "~" stay, a
// space becomes "+", every other byte "%XX" with upper-case digits.
std::string escapeFormComponent(std::string_view text);

// Appends the fields of `text` to `into`. Every well-formed pair is kept even when another pair
// is malformed; the result is the first error met, so callers can tell a partly read form.
Status appendFormFields(std::string_view text, FormValues& into);

// The fields of `text`, or the first error.
Result<FormValues> parseForm(std::string_view text);

// "name=value" pairs joined by "&", sorted by name (stable, so repeated names keep their order).
std::string encodeForm(const FormValues& form);

}  // namespace orvane::net
