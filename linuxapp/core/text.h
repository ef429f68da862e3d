// Small text helpers shared by every module: UTF-8 decoding, Unicode white space,
// trimming and the quoted form used in error messages.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at `pos`; advances `pos` past it. A byte that does not start a
// valid UTF-8 sequence decodes as U+FFFD and advances by one byte.
char32_t decodeUtf8(std::string_view text, std::size_t& pos);
void appendUtf8(std::string& out, char32_t cp);

// Unicode white space (the same set as Go's unicode.IsSpace).
bool isUnicodeSpace(char32_t cp);

// Trims Unicode white space from both ends.
std::string_view trimSpace(std::string_view text);
// Trims ASCII white space only (HTTP header values, form fields).
std::string_view trimAsciiSpace(std::string_view text);

std::string asciiLower(std::string_view text);
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool startsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);

// The pieces one after another in one string, its room set aside once.
std::string concat(std::initializer_list<std::string_view> pieces);

// A double-quoted string with backslash escapes, the way error messages quote names and values.
std::string quote(std::string_view text);

}  // namespace orvane
