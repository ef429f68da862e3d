/*
 * Prepares text on both sides of the JSON library: bad UTF-8 is replaced and field names are
 * folded on the way in, dumped text gets extra escapes on the way out, and error messages lose the
 * input they quote.
 */
#include "core/json_text.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace orvane {

std::string escapeJsonForPaste(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    // In valid JSON these characters occur only inside strings, so escaping them without tracking
    // quotes leaves the parsed value the same.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // E2 80 A8 is U+2028 and E2 80 A9 is U+2029; the loop's own step passes the third byte.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string jsonString(std::string_view text) {
  using nlohmann::json;
  return escapeJsonForPaste(
      json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace));
}

std::string foldFieldName(std::string_view key) {
  std::string out;
  std::size_t pos = 0;
  while (pos < key.size()) {
    const std::size_t start = pos;
    const char32_t cp = decodeUtf8(key, pos);
    if (cp >= 'A' && cp <= 'Z') {
      out += static_cast<char>(cp + ('a' - 'A'));
    } else if (cp == 0x17F) {
      // U+017F (long s) and U+212A (Kelvin sign) are the non-ASCII characters that case-fold to
      // ASCII letters.
      out += 's';
    } else if (cp == 0x212A) {
      out += 'k';
    } else {
      out.append(key.substr(start, pos - start));
    }
  }
  return out;
}

std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    appendUtf8(out, decodeUtf8(text, pos));
  }
  return out;
}

std::string jsonErrorText(std::string_view what) {
  // "[json.exception.parse_error.101] ": the library's own tag.
  if (const std::size_t tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string_view::npos) {
    what.remove_prefix(tag + 2);
  }
  // Everything from the first quoted piece of input on goes; the library puts its own
  // descriptions before it.
  for (const std::string_view quoted : {std::string_view("; last read: "), std::string_view(" parsing '")}) {
    // "number overflow parsing '1e999'" becomes "number overflow". Cutting at the first match
    // matters, as the quoted input could contain the same words.
    if (const std::size_t at = what.find(quoted); at != std::string_view::npos) {
      what = what.substr(0, at);
    }
  }
  return std::string(what);
}

}  // namespace orvane
