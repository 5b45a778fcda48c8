// Pure text helpers: package IDs, PRIORITY scanning, signatures.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbus/connection.hpp"
#include "dbus/journal.hpp"
#include "dbus/packagekit.hpp"

namespace tarnwick::dbus {
namespace {

// The name ends at the first semicolon and the version at the second, or at the end of the text if
// there is none. A missing or empty field gives an empty string, so ";1.0;all;x" has no name but
// still yields "1.0".
TEST(PackageID, NameAndVersion) {
  struct Case {
    const char* id;
    const char* name;
    const char* version;
  } cases[] = {
      {"bash;5.2-1;amd64;stable", "bash", "5.2-1"},
      {"bash;5.2-1", "bash", "5.2-1"},
      {"bash;", "bash", ""},
      {"bash", "bash", ""},
      {"", "", ""},
      {";1.0;all;x", "", "1.0"},
      {"tw-pkg+plus;1.5;all;local", "tw-pkg+plus", "1.5"},
      {"a;;amd64;", "a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packageIDName(c.id), c.name) << c.id;
    EXPECT_EQ(PackageIDVersion(c.id), c.version) << c.id;
  }
}

// Leading spaces and tabs are skipped but a newline is not, then an optional sign and digits are
// read up to the first other character, so "12abc" gives 12. With no digit directly after the
// sign, or a number outside the int64 range, the result is 6 and not a clamped value.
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

TEST(Signature, Split) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitSignature(""), V{});
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(splitSignature("uss"), (V{"u", "s", "s"}));
  EXPECT_EQ(splitSignature("tas"), (V{"t", "as"}));
  EXPECT_EQ(splitSignature("a{sv}as(ii)v"), (V{"a{sv}", "as", "(ii)", "v"}));
  EXPECT_EQ(splitSignature("aa(s(ua{sv}))y"), (V{"aa(s(ua{sv}))", "y"}));
  // One incomplete, empty or unknown type empties the whole result: "sz" does not even keep its
  // valid "s".
  EXPECT_EQ(splitSignature("a"), V{});
  EXPECT_EQ(splitSignature("(s"), V{});
  EXPECT_EQ(splitSignature("()"), V{});
  EXPECT_EQ(splitSignature("sz"), V{});
}

}  // namespace
}  // namespace tarnwick::dbus
