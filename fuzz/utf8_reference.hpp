// UTF-8 as the rules define it, for the targets' references: written here
// once, apart from the program's own decoder, one byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::fuzz {

// The code point of the UTF-8 sequence at s[i] and its length, or length 0
// when no valid sequence (shortest form, no surrogate, at most U+10FFFF)
// starts there.
inline std::size_t sequenceAt(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace tarnwick::fuzz
