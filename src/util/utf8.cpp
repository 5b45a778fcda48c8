/*
 * Decodes and validates by stepping from one sequence to the next, with utf8SequenceLength as the
 * sole judge of what is valid.
 */
#include "util/utf8.hpp"

namespace tarnwick::util {

long decodeUtf8(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t len = utf8SequenceLength(p, s.size() - i);
  if (len == 0) {
    ++i;
    return -1;
  }
  i += len;
  if (len == 1) return p[0];
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  long cp = p[0] & kLeadMask[len];
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8SequenceLength(p + i, s.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace tarnwick::util
