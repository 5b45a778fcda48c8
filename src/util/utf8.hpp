// UTF-8 as the program accepts it everywhere: shortest forms only, no
// surrogates, nothing above U+10FFFF, no sequence cut short.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::util {

// Length (1 to 4) of the valid sequence that starts at p, of which avail bytes
// are readable (avail >= 1), or 0 when the byte at p starts none. Inline: the
// JSON writer calls it for every byte above ASCII.
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // a continuation byte, or the start of an overlong form
  if (c < 0xE0) return (avail >= 2 && cont(p[1])) ? 2 : 0;
  // Bounds of the second byte rule out overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

// The code point of the sequence at s[i], advancing i past it; for a byte
// that starts no valid sequence, -1, advancing i by that one byte.
long decodeUtf8(std::string_view s, std::size_t& i);

bool validUtf8(std::string_view s);

}  // namespace tarnwick::util
