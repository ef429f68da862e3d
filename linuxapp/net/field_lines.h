// Reading a header's lines by name in one plain pass. A message header holds a dozen lines or so,
// and comparing each line's field code costs a fraction of Beast's own look-ups, which descend a
// tree comparing names letter by letter regardless of case. Lines come in the order they
// arrived, as with Beast's look-ups; changing a header stays with Beast.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <ranges>
#include <string_view>

namespace orvane::net {

// The lines a name means: a known field by its code, any other by its name in any case. Made
// implicitly from either, so that callers name a field as they would to Beast.
class FieldName {
 public:
  FieldName(boost::beast::http::field code) : code_(code) {}
  FieldName(std::string_view name) : code_(boost::beast::http::string_to_field(name)), name_(name) {}

  [[nodiscard]] boost::beast::http::field code() const { return code_; }

  [[nodiscard]] bool names(const boost::beast::http::fields::value_type& line) const {
    return line.name() == code_ &&
           (code_ != boost::beast::http::field::unknown || boost::beast::iequals(line.name_string(), name_));
  }

 private:
  boost::beast::http::field code_;
  std::string_view name_;
};

// The lines called `name`, in order.
inline auto fieldLines(const boost::beast::http::fields& fields, FieldName name) {
  return std::views::filter(fields, [name](const auto& line) { return name.names(line); });
}

// The first line called `name`, or null when there is none.
inline const boost::beast::http::fields::value_type* firstFieldLine(const boost::beast::http::fields& fields,
                                                                    FieldName name) {
  for (const auto& line : fields) {
    if (name.names(line)) {
      return &line;
    }
  }
  return nullptr;
}

// How many lines are called `name`.
inline std::size_t fieldLineCount(const boost::beast::http::fields& fields, FieldName name) {
  return static_cast<std::size_t>(std::ranges::count_if(fields, [name](const auto& line) { return name.names(line); }));
}

// Removes every line called `name`. Usually there is none, and the plain pass that finds so is
// far cheaper than Beast's look-up that erasing starts with.
inline void eraseFieldLines(boost::beast::http::fields& fields, boost::beast::http::field name) {
  if (firstFieldLine(fields, name) != nullptr) {
    fields.erase(name);
  }
}

}  // namespace orvane::net
