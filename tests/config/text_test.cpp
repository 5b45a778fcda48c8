#include "config/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tarnwick::config {
namespace {

TEST(ErrnoText, LowerCaseLikeOtherTools) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
}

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
  for (const auto& c : cases) EXPECT_EQ(FoldMatch(c.key, c.field), c.want) << c.key;
}

TEST(JoinKey, QuotesPartsThatAreNotBare) {
  using V = std::vector<std::string>;
  EXPECT_EQ(JoinKey(V{"server", "token"}), "server.token");
  EXPECT_EQ(JoinKey(V{"a-b_9", "C"}), "a-b_9.C");
  EXPECT_EQ(JoinKey(V{"packages", "c++"}), "packages.\"c++\"");
  EXPECT_EQ(JoinKey(V{"a.b", ""}), "\"a.b\".\"\"");
  EXPECT_EQ(JoinKey(V{"q\"\\\n\x01"}), "\"q\\\"\\\\\\n\\u0001\"");
}

TEST(GoQuote, Table) {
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
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnwick::config
