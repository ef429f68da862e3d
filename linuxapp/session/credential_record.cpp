#include "session/credential_record.h"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/text.h"

namespace orvane {

namespace {

using nlohmann::json;

// Reads the record's two fields from the top-level object and skips everything else, in order,
// so that the last of repeated keys wins whatever their letter case.
class RecordReader final : public nlohmann::json_sax<json> {
 public:
  storedLoginCredentials record;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool /*value*/) override { return scalar("boolean"); }
  bool number_integer(number_integer_t /*value*/) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t /*value*/) override { return scalar("number"); }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return scalar("number"); }
  bool binary(binary_t& /*value*/) override { return scalar("binary"); }
  bool string(string_t& value) override {
    if (depth_ == 1 && field_ != nullptr) {
      *field_ = std::move(value);
      field_ = nullptr;
      return true;
    }
    return scalar("string");
  }
  bool start_object(std::size_t /*elements*/) override {
    if (depth_ > 0 && !expectString("object")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      const std::string folded = foldFieldName(name);
      field_ = folded == "identifier" ? &record.Identifier : folded == "password" ? &record.Password : nullptr;
      fieldName_ = name;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    if (!expectString("array")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*lastToken*/,
                   const nlohmann::detail::exception& e) override {
    // The library's text quotes the input, which may be the password: only where and what.
    error = jsonErrorText(e.what());
    return false;
  }

 private:
  // A value that is not a string: fine inside ignored members, a null leaves a field as it is,
  // anything else in a field is a type error; a top-level value other than an object is one too.
  bool scalar(std::string_view type) {
    if (depth_ == 0) {
      if (type != "null") {
        error = fmt::format("credentials must be a JSON object, not a {} value", type);
        return false;
      }
      return true;
    }
    if (depth_ == 1 && field_ != nullptr && type == "null") {
      field_ = nullptr;
      return true;
    }
    return expectString(type);
  }
  bool expectString(std::string_view type) {
    if (depth_ == 0) {
      error = fmt::format("credentials must be a JSON object, not a {} value", type);
      return false;
    }
    if (depth_ == 1 && field_ != nullptr) {
      error = fmt::format("field {} holds a {} value, not a string", quote(fieldName_), type);
      return false;
    }
    return true;
  }

  int depth_ = 0;
  std::string* field_ = nullptr;
  std::string fieldName_;
};

}  // namespace

std::string encodeStoredLoginCredentials(const storedLoginCredentials& credentials) {
  return fmt::format(R"({{"identifier":{},"password":{}}})", jsonString(credentials.Identifier),
                     jsonString(credentials.Password));
}

Result<storedLoginCredentials> decodeStoredLoginCredentials(std::string_view payload) {
  if (trimSpace(payload).empty()) {
    return storedLoginCredentials{};
  }
  RecordReader reader;
  try {
    const std::string text = replaceInvalidUtf8(payload);
    if (!json::sax_parse(text, &reader) || !reader.error.empty()) {
      return fail(makeError(reader.error.empty() ? std::string("credentials could not be read") : reader.error));
    }
  } catch (const std::exception& e) {
    return fail(makeError(e.what()));
  }
  storedLoginCredentials out = std::move(reader.record);
  out.Identifier = std::string(trimSpace(out.Identifier));
  return out;
}

}  // namespace orvane
