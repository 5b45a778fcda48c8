// Small text helpers of the loader: key matching, and keys and lines as messages show them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace tarnwick::config {

// Whether a key of the file names a field, exactly or with case not told apart
// (including the two non-ASCII letters that fold to ASCII, U+212A and U+017F).
bool foldMatch(std::string_view key, std::string_view field);

// A dotted key path with every part that is not a bare key written in double quotes.
std::string joinKey(const std::vector<std::string>& parts);

// Text in double quotes, with backslash escapes for quotes, backslashes,
// non-printable characters and bytes that are not UTF-8, so that a key in a
// message can neither break nor hide in the line it stands on.
std::string quoteWithEscapes(std::string_view s);

// Line `line` (counted from 1) of the text without its line break, empty past the end.
std::string_view lineText(std::string_view text, size_t line);

// Offset of the first byte of line `line` (counted from 1), the text's size past the end.
size_t lineStart(std::string_view text, size_t line);

// The most parts of one dotted key, and the deepest arrays and tables may go.
inline constexpr size_t kMaxKeyParts = 128;
inline constexpr size_t kMaxNesting = 128;

// Refuses a text whose keys have more parts, or whose brackets go deeper,
// than the limits, counted outside strings and comments ("toml: line 3: key
// has more than 128 parts"). The TOML reader recurses for each and would run
// out of stack on a file of a few hundred kilobytes.
Status checkNesting(std::string_view text);

}  // namespace tarnwick::config
