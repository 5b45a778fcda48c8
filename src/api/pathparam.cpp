/*
 * Decodes a path segment in one pass from left to right, using hexValue's -1 to tell malformed
 * escapes from real ones.
 */
#include "api/pathparam.hpp"

namespace tarnwick::api {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecodeOnce(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%' && i + 2 < segment.size()) {
      int hi = hexValue(segment[i + 1]);
      int lo = hexValue(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Steps over both digits, so decoded output is never decoded again: "%2541" gives "%41",
        // not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace tarnwick::api
