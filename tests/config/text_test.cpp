/*
 * Table checks of the string helpers for configuration keys: matching with case ignored, joining
 * parts into a dotted path, and quoting with escapes.
 */
#include "config/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::config {
namespace {

// "tokens" and "toke" guard against a match on a mere prefix, and the \xFF row against invalid
// UTF-8 being skipped over.
TEST(FoldMatch, Table) {
  struct Case {
    std::string key;
    std::string field;
    bool want;
  };
  const Case cases[] = {
      {"token", "token", true},
      {"TOKEN", "token", true},
      {"restartservices", "restartServices", true},
      {"RESTARTSERVICES", "restartServices", true},
      {"to\u212Aen", "token", true},
      {"\u017Fervices", "services", true},
      {"tokens", "token", false},
      {"toke", "token", false},
      {"", "token", false},
      {"t\u00F6ken", "token", false},
      {"to\xFFken", "token", false},
  };
  for (const auto& c : cases) EXPECT_EQ(foldMatch(c.key, c.field), c.want) << c.key;
}

TEST(JoinKey, QuotesPartsThatAreNotBare) {
  using V = std::vector<std::string>;
  EXPECT_EQ(joinKey(V{"server", "token"}), "server.token");
  EXPECT_EQ(joinKey(V{"a-b_9", "C"}), "a-b_9.C");
  EXPECT_EQ(joinKey(V{"packages", "c++"}), "packages.\"c++\"");
  EXPECT_EQ(joinKey(V{"a.b", ""}), "\"a.b\".\"\"");
  EXPECT_EQ(joinKey(V{"q\"\\\n\x01"}), "\"q\\\"\\\\\\n\\u0001\"");
}

// Printable é stays as it is, while the invisible soft hyphen and the stray byte 0xFF are escaped.
TEST(QuoteWithEscapes, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"server.token", "\"server.token\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\u00E9", "\"caf\u00E9\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"\u00AD", "\"\\u00ad\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWithEscapes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnwick::config
