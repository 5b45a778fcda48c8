// Pure text helpers: package IDs and Package signals' info.
#include <string>

#include <gtest/gtest.h>

#include "packagekit/client.hpp"

namespace tarnwick::dbus {
namespace {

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
    EXPECT_EQ(packageIDVersion(c.id), c.version) << c.id;
  }
}

TEST(PackageInfo, SecurityInEitherHalf) {
  struct Case {
    std::uint32_t info;
    bool security;
  } cases[] = {
      {8, true},            // apt: the kind alone
      {0x00080008, true},   // kind and severity
      {0x00050008, true},   // a security kind of normal severity
      {0x00080005, true},   // a normal kind of security severity
      {0x00050005, false},  // normal, as the box's other updates
      {0x00000108, false},  // 8 only beyond the low 16 bits' range
      {0, false},          {1, false}, {0x00010001, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSecurityInfo(c.info), c.security) << std::hex << c.info;
}

}  // namespace
}  // namespace tarnwick::dbus
