// Decoding of the {name} path segment.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::api {

// Every "%" followed by two hex digits (either case) becomes that byte, once;
// everything else, "+" and malformed escapes included, stays as it is.
std::string percentDecodeOnce(std::string_view segment);

// The value of one hexadecimal digit, or -1.
int hexValue(char c);

}  // namespace tarnwick::api
