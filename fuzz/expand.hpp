// The escape that lets a short input stand for a long one, so that the
// fuzzer reaches the size limits with inputs of a few bytes (libFuzzer's
// inputs stay within 4,096 bytes unless a seed is longer): 0xFF 0xFF stands
// for one 0xFF byte, and 0xFF k for the last `width` bytes before it
// repeated `step` * (k + 1) more times (256 unless a target says otherwise).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::fuzz {

inline std::string expand(const std::uint8_t* data, std::size_t size, std::size_t limit,
                          std::size_t width = 1, std::size_t step = 256) {
  std::string out;
  for (std::size_t i = 0; i < size && out.size() < limit; ++i) {
    if (data[i] != 0xFF || i + 1 == size) {
      out += static_cast<char>(data[i]);
      continue;
    }
    std::uint8_t k = data[++i];
    if (k == 0xFF) {
      out += '\xFF';
      continue;
    }
    // The repeats are copied from themselves, doubling each time.
    const std::size_t unit = std::min(width, out.size());
    const std::size_t start = out.size() - unit;
    const std::size_t end = std::min(limit, out.size() + unit * step * (k + 1));
    while (out.size() < end) out.append(out, start, std::min(out.size() - start, end - out.size()));
  }
  return out;
}

}  // namespace tarnwick::fuzz
