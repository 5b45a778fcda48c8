/*
 * Runs a table of strings through percentDecodeOnce and compares each whole result: a valid escape
 * becomes one byte in a single pass, and a malformed one stays as written.
 */
#include "api/pathparam.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::api {
namespace {

TEST(PercentDecodeOnce, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  };
  // In "%%41" the first percent sign has no two hex digits after it and is kept, then %41 gives A.
  // The s suffix keeps the zero byte, which a plain literal would lose.
  const Case cases[] = {
      {"getty%40tty1.service", "getty@tty1.service"},
      {"user@example.com", "user@example.com"},
      {"libstdc%2B%2B6", "libstdc++6"},
      {"libstdc%2b%2b6", "libstdc++6"},
      {"a%20b", "a b"},
      {"a%2Fb", "a/b"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"%g4", "%g4"},
      {"%25", "%"},
      {"%2540", "%40"},  // decoded once, not twice
      {"%%41", "%A"},
      {"%00", "\0"s},
      {"%ff%C3%A9", "\xff\xc3\xa9"},
      {"", ""},
      {"nothing.service", "nothing.service"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecodeOnce(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnwick::api
