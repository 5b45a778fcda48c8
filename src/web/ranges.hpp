// Byte ranges of a file, as a Range header asks for them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarnwick::web {

// One satisfiable byte range of a file.
struct ByteRange {
  std::size_t start = 0;
  std::size_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The outcome of a Range header against a file of `size` bytes.
struct RangeParse {
  enum class Kind {
    None,       // no header (empty value): serve the whole file
    Ranges,     // the satisfiable ranges, in the order asked
    NoOverlap,  // well formed, but no range overlaps the file
    Invalid,    // malformed
  };
  Kind kind = Kind::None;
  std::vector<ByteRange> ranges;
};

// Parses a Range header value ("bytes=0-99,200-,-50").
RangeParse parseRange(std::string_view header, std::size_t size);

// More ranges than this in one request are ignored and the whole file is sent:
// each part costs a multipart header, and no real client asks for that many.
inline constexpr std::size_t kMaxRanges = 100;

}  // namespace tarnwick::web
