// Writing into room made beforehand in a string: plain copies, no check of
// the string's room per piece.
#pragma once

#include <cstring>
#include <string_view>

namespace tarnwick::util {

// A place in a string made long enough beforehand for the most that will be
// written; the string is cut to `at()` afterwards when the most was a bound.
class Cursor {
 public:
  explicit Cursor(char* at) : at_(at) {}
  void put(std::string_view s) {
    // An empty view may have no data at all, which memcpy must not be given.
    if (!s.empty()) std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void put(char c) { *at_++ = c; }
  char* at() const { return at_; }

 private:
  char* at_;
};

}  // namespace tarnwick::util
