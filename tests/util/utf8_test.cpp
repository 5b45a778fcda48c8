// One table for the one UTF-8 rule that the JSON writer, the configuration's
// messages and the dashboard's file names share.
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::util {
namespace {

TEST(Utf8, Table) {
  struct Case {
    std::string bytes;
    bool valid;
    long first;        // code point decoded at offset 0, -1 when none
    std::size_t used;  // bytes the first decode consumed
  };
  const Case cases[] = {
      {"a", true, 'a', 1},
      {"\x7F", true, 0x7F, 1},
      {std::string("\0", 1), true, 0, 1},
      {"\xC3\xA9", true, 0xE9, 2},
      {"\xE2\x82\xAC", true, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", true, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},  // the last code point
      {"\xED\x9F\xBF", true, 0xD7FF, 3},        // just below the surrogates
      {"\xEE\x80\x80", true, 0xE000, 3},        // just above them
      {"\xEF\xBB\xBF", true, 0xFEFF, 3},
      // Overlong forms of "/" and of the first 3- and 4-byte code points.
      {"\xC0\xAF", false, -1, 1},
      {"\xC1\xBF", false, -1, 1},
      {"\xE0\x9F\xBF", false, -1, 1},
      {"\xF0\x8F\xBF\xBF", false, -1, 1},
      {"\xED\xA0\x80", false, -1, 1},      // a surrogate
      {"\xF4\x90\x80\x80", false, -1, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, -1, 1},
      {"\x80", false, -1, 1},       // a lone continuation byte
      {"\xE2\x82", false, -1, 1},   // cut short
      {"\xE2\x82(", false, -1, 1},  // broken by an ASCII byte
      {"\xFF", false, -1, 1},
      {"ok\xC3", false, 'o', 1},  // invalid at the end only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(validUtf8(c.bytes), c.valid);
    std::size_t i = 0;
    EXPECT_EQ(decodeUtf8(c.bytes, i), c.first);
    EXPECT_EQ(i, c.used);
  }
  EXPECT_TRUE(validUtf8(""));
}

TEST(Utf8, DecodingWalksPastEachInvalidByteAlone) {
  const std::string s = "a\xE2\x82\xF0\x9F\x98\x80";
  std::vector<long> got;
  for (std::size_t i = 0; i < s.size();) got.push_back(decodeUtf8(s, i));
  EXPECT_EQ(got, (std::vector<long>{'a', -1, -1, 0x1F600}));
}

}  // namespace
}  // namespace tarnwick::util
