/*
 * Checks how a Range header and a file size become a list of byte ranges, each a start and a
 * length. Ranges past the end are clipped or dropped, and NoOverlap is the answer when nothing is
 * left of those given. A syntax error anywhere makes the whole header Invalid, even beside a range
 * that is merely out of reach.
 */
#include "web/ranges.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::web {
namespace {

// For size 10, "bytes=8-100" is clipped to {8, 2}, and "bytes=-30" to the whole file. An empty
// list after "bytes=" is Ranges with no entries, not an error. Numbers too big for 64 bits are
// Invalid rather than clipped.
TEST(ParseRange, Cases) {
  using K = RangeParse::Kind;
  struct Case {
    std::string_view header;
    std::size_t size;
    K kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", 10, K::None, {}},
      {"bytes=0-4", 10, K::Ranges, {{0, 5}}},
      {"bytes=5-", 10, K::Ranges, {{5, 5}}},
      {"bytes=-3", 10, K::Ranges, {{7, 3}}},
      {"bytes=-30", 10, K::Ranges, {{0, 10}}},
      {"bytes=8-100", 10, K::Ranges, {{8, 2}}},
      {"bytes=9-9", 10, K::Ranges, {{9, 1}}},
      {"bytes= 0 - 1 , ,2-3 ", 10, K::Ranges, {{0, 2}, {2, 2}}},
      {"bytes=+1-+2", 10, K::Ranges, {{1, 2}}},
      {"bytes=0-1,10-,3-4", 10, K::Ranges, {{0, 2}, {3, 2}}},
      {"bytes=", 10, K::Ranges, {}},
      {"bytes=,", 10, K::Ranges, {}},
      {"bytes=10-", 10, K::NoOverlap, {}},
      {"bytes=10-20,11-", 10, K::NoOverlap, {}},
      {"bytes=-0", 10, K::NoOverlap, {}},
      {"bytes=0-", 0, K::NoOverlap, {}},
      {"bytes=-5", 0, K::NoOverlap, {}},
      {"bytes", 10, K::Invalid, {}},
      {"Bytes=0-1", 10, K::Invalid, {}},
      {"pages=0-1", 10, K::Invalid, {}},
      {"bytes=1", 10, K::Invalid, {}},
      {"bytes=-", 10, K::Invalid, {}},
      {"bytes=--5", 10, K::Invalid, {}},
      {"bytes=-x", 10, K::Invalid, {}},
      {"bytes=a-b", 10, K::Invalid, {}},
      {"bytes=5-1", 10, K::Invalid, {}},
      {"bytes=1--5", 10, K::Invalid, {}},
      {"bytes=0-1,x", 10, K::Invalid, {}},
      {"bytes=10-,5-1", 10, K::Invalid, {}},
      {"bytes=99999999999999999999-", 10, K::Invalid, {}},
      {"bytes=0-99999999999999999999", 10, K::Invalid, {}},
      {"bytes=0-9223372036854775807", 10, K::Ranges, {{0, 10}}},
  };
  for (const auto& c : cases) {
    auto got = parseRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

}  // namespace
}  // namespace tarnwick::web
