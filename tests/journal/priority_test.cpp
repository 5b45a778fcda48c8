// Scanning of the PRIORITY field's value.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "journal/reader.hpp"

namespace tarnwick::journal {
namespace {

// Leading spaces and tabs are skipped, then one sign may stand directly before the digits, and
// reading ends at the first non-digit: "12abc" gives 12. Without a digit there, or outside the
// range of int64, the result is 6, not a clamped number.
TEST(Priority, Scanning) {
  struct Case {
    std::string value;
    std::int64_t want;
  } cases[] = {
      {"3", 3},
      {"0", 0},
      {"7", 7},
      {"  4", 4},
      {"\t5", 5},
      {"+2", 2},
      {"-1", -1},
      {"12abc", 12},
      {"3 4", 3},
      {"", 6},
      {"abc", 6},
      {"-", 6},
      {"+", 6},
      {" ", 6},
      {"- 3", 6},
      {"\n3", 6},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 6},
      {"-9223372036854775809", 6},
      {"99999999999999999999999", 6},
      {"0003", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePriority(c.value), c.want) << '"' << c.value << '"';
}

}  // namespace
}  // namespace tarnwick::journal
