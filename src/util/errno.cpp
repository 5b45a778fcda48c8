#include "util/errno.hpp"

#include <cstring>

namespace tarnwick::util {

std::string errnoText(int err) {
  const char* d = ::strerrordesc_np(err);
  std::string s = d != nullptr ? d : "Unknown error " + std::to_string(err);
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // A capital followed by another one starts an acronym, which keeps its case.
  if (!s.empty() && upper(s[0]) && !(s.size() > 1 && upper(s[1])))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace tarnwick::util
