/*
 * Checks the two steps of a token check: taking the token out of an Authorization header and
 * comparing it with the expected one. Both are tested as plain functions on tables of inputs,
 * without a server.
 */
#include "api/auth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::api {
namespace {

struct TokenCase {
  const char* name;
  std::optional<std::string_view> header;
  std::string_view want;
};

// Only the exact prefix "Bearer " with one blank is dropped, and only once; anything else counts
// as the token itself. A missing header gives the same empty token as an empty one.
TEST(TokenFromAuthorization, Table) {
  const TokenCase cases[] = {
      {"bearer prefix", "Bearer s3cret", "s3cret"},
      {"bare token", "s3cret", "s3cret"},
      {"lower-case bearer is kept whole", "bearer s3cret", "bearer s3cret"},
      {"missing", std::nullopt, ""},
      {"empty", "", ""},
      {"prefix only", "Bearer ", ""},
      {"prefix without blank", "Bearer", "Bearer"},
      {"two blanks keep the second", "Bearer  s3cret", " s3cret"},
      {"blanks inside the token", "Bearer a b ", "a b "},
      {"tab is not the blank", "Bearer\ts3cret", "Bearer\ts3cret"},
      {"only one prefix dropped", "Bearer Bearer x", "Bearer x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenFromAuthorization(c.header), c.want) << c.name;
}

TEST(ConstantTimeEquals, Table) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  using namespace std::string_view_literals;
  // The sv literals keep the zero byte: built from plain literals, "a\0b" and "a\0c" would both
  // end at "a" and compare equal.
  const Case cases[] = {
      {"s3cret", "s3cret", true},
      {"", "", true},
      {"s3cret", "s3creT", false},
      {"s3cret", "S3cret", false},
      {"s3cret", "s3cre", false},
      {"s3cret", "s3crets", false},
      {"", "x", false},
      {"a\0b"sv, "a\0c"sv, false},
      {"a\0b"sv, "a\0b"sv, true},
      {"\xff", "\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEquals(c.a, c.b), c.want) << c.a << " / " << c.b;
    // Swapped as well, so that neither argument's length alone decides, as with "s3cret" and
    // "s3crets".
    EXPECT_EQ(constantTimeEquals(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

// One changed byte at either end, next to the start or in the middle must be noticed.
TEST(ConstantTimeEquals, DifferenceAnywhereInALongToken) {
  const std::string token(4096, 'k');
  for (std::size_t pos : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{4095}}) {
    std::string guess = token;
    guess[pos] = 'j';
    EXPECT_FALSE(constantTimeEquals(guess, token)) << pos;
  }
  EXPECT_TRUE(constantTimeEquals(std::string(token), token));
}

}  // namespace
}  // namespace tarnwick::api
