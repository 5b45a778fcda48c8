// Package IDs and their fields.
#include <string>

#include <gtest/gtest.h>

#include "packagekit/package_id.hpp"

namespace tarnwick::packagekit {
namespace {

// The name runs to the first semicolon and the version from there to the second, or to the end. A
// missing field and an empty one both give "": "bash" and "bash;" have the same empty version.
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

}  // namespace
}  // namespace tarnwick::packagekit
