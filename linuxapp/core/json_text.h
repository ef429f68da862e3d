// The JSON text of the files the app writes by hand (settings, credentials): string literals
// that are safe to paste anywhere, and the forgiving reading of keys and stray bytes.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// A JSON string literal. Bytes that are not UTF-8 become U+FFFD rather than failing; '<', '>',
// '&' and the two line separators are escaped as \u sequences.
std::string jsonString(std::string_view text);

// A JSON text the library wrote, with '<', '>', '&' and the two line separators escaped as \u
// sequences. They occur only inside strings, so the whole document can go through it.
std::string escapeJsonForPaste(std::string_view json);

// A key as compared without regard to letter case, the way Unicode case folding treats the
// ASCII field names: besides A-Z, the long s folds to 's' and the Kelvin sign to 'k'.
std::string foldFieldName(std::string_view key);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD, so that a
// hand-edited value does not make a whole file unreadable.
std::string replaceInvalidUtf8(std::string_view text);

// The JSON library's error text (`what()` of its exception) without the input it quotes: the
// library repeats the last token it read ("last read: '\"<the start of a password>'") and the
// text of a number too large; what stays is where the fault is and what kind it is, e.g.
// "parse error at line 1, column 9: syntax error while parsing value - invalid string:
// missing closing quote". Files that hold secrets are reported only through this.
std::string jsonErrorText(std::string_view what);

}  // namespace orvane
