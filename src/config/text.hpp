// Small text helpers of the loader: error wording and key spelling in messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::config {

// The system's message for an errno value, starting lower case ("no such file
// or directory"); acronyms such as "RFS specific error" keep their case.
std::string ErrnoText(int err);

// Whether a key of the file names a field, exactly or with case not told apart
// (including the two non-ASCII letters that fold to ASCII, U+212A and U+017F).
bool FoldMatch(std::string_view key, std::string_view field);

// A dotted key path with every part that is not a bare key written in double quotes.
std::string JoinKey(const std::vector<std::string>& parts);

// Text in double quotes with quotes, backslashes and unprintable characters
// escaped, so a key in a message cannot break the line it stands on.
std::string GoQuote(std::string_view s);

// Line `line` (counted from 1) of the text without its line break, empty past the end.
std::string_view LineText(std::string_view text, size_t line);

// Offset of the first byte of line `line` (counted from 1), the text's size past the end.
size_t LineStart(std::string_view text, size_t line);

}  // namespace tarnwick::config
