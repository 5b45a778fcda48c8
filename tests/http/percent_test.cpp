/*
 * Pins how percent escapes are read and written: percentDecodeOnce passes malformed escapes
 * through as they stand, decodePath answers nullopt for them, and escapePath produces escapes with
 * upper-case hex digits.
 */
#include "http/percent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::http {
namespace {

TEST(PercentDecodeOnce, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  };
  // A percent sign without two hex digits after it stays as text and reading goes on at the next
  // byte, so "%%41" gives "%" and then "A". A plus sign is not a space here.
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

TEST(DecodePath, DecodesEscapesAndRejectsMalformedOnes) {
  EXPECT_EQ(decodePath("/a%20b"), "/a b");
  EXPECT_EQ(decodePath("/%2e%2E/x"), "/../x");
  EXPECT_EQ(decodePath("/a%2Fb"), "/a/b");
  EXPECT_EQ(decodePath("/a+b"), "/a+b");
  EXPECT_EQ(decodePath("/%c3%a9"), "/\xc3\xa9");
  // The explicit length keeps the NUL byte, at which a plain literal would end.
  EXPECT_EQ(decodePath("/%00"), std::string("/\0", 2));
  EXPECT_EQ(decodePath(""), "");
  // One bad escape voids the whole path, even "/%%41", which the lenient decoder above accepts.
  for (const char* bad : {"/%", "/%4", "/%zz", "/%4g", "/a%", "/%%41"})
    EXPECT_EQ(decodePath(bad), std::nullopt) << bad;
}

TEST(EscapePath, KeepsPathBytesAndEscapesTheRest) {
  EXPECT_EQ(escapePath("/login"), "/login");
  EXPECT_EQ(escapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  EXPECT_EQ(escapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  EXPECT_EQ(escapePath("/!'()*"), "/%21%27%28%29%2A");
  EXPECT_EQ(escapePath("/\xc3\xa9"), "/%C3%A9");
  EXPECT_EQ(escapePath(std::string("/\0\x7f", 3)), "/%00%7F");
}

}  // namespace
}  // namespace tarnwick::http
