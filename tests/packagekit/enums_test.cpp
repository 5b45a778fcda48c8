// PackageKit's numbers and their names.
#include <gtest/gtest.h>

#include <optional>

#include "packagekit/enums.hpp"

namespace tarnwick::packagekit {
namespace {

TEST(PackageKitRestart, TheSystemsKindsAskForAReboot) {
  EXPECT_TRUE(strongerRestart(std::nullopt, 1));
  EXPECT_TRUE(strongerRestart(2, 3));   // application, then session
  EXPECT_FALSE(strongerRestart(6, 3));  // security-system, then session
  EXPECT_FALSE(strongerRestart(4, 6));  // system, then security-system: no stronger
  // Only the system's kinds ask for a reboot of the host.
  struct Case {
    std::uint32_t restart;
    bool reboot;
    const char* text;
  } cases[] = {{0, false, "unknown"},        {1, false, "none"},   {2, false, "application"},
               {3, false, "session"},        {4, true, "system"},  {5, false, "security-session"},
               {6, true, "security-system"}, {7, false, "unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(asksReboot(c.restart), c.reboot) << c.restart;
    EXPECT_EQ(restartText(c.restart), c.text) << c.restart;
  }
}

TEST(PackageKitNames, BeyondTheirTablesAreUnknown) {
  EXPECT_EQ(statusText(36), "run-hook");
  EXPECT_EQ(statusText(37), "unknown");
  EXPECT_EQ(exitText(11), "repair-required");
  EXPECT_EQ(exitText(12), "unknown");
  EXPECT_EQ(restartText(6), "security-system");
  EXPECT_EQ(restartText(7), "unknown");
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
}  // namespace tarnwick::packagekit
