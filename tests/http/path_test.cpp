/*
 * Pins down the clean form of a request path with a table of inputs and results, then holds the
 * quick predicate to it. The second test has no expected values of its own: it compares each path
 * with what cleanPath makes of it, so the first table is what fixes the meaning of clean for both.
 */
#include "http/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::http {
namespace {

// A missing leading slash is added, runs of slashes become one, and ".." drops the segment before
// it but stops at the root. A trailing slash stays only if the input ends in one: "/a/b/../" gives
// "/a/", "/a/b/.." gives "/a".
TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"/login", "/login"},
      {"/login/", "/login/"},
      {"/a//b", "/a/b"},
      {"/a//b//", "/a/b/"},
      {"/./x", "/x"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../login", "/login"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/../..//x/", "/x/"},
      {"/...", "/..."},
      {"/.hidden/..x", "/.hidden/..x"},
      {"/api//status", "/api/status"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "input " << c.in;
}

// The quick test agrees with making the clean form, for clean paths and for
// each way a path can be unclean.
TEST(IsCleanPath, AgreesWithCleanPath) {
  for (std::string_view p : {"/",
                             "/a",
                             "/a/",
                             "/a/b",
                             "/a/b/",
                             "/api",
                             "/api/",
                             "/assets/index-A1.js",
                             "/.well-known",
                             "/a..b",
                             "/...",
                             "",
                             "a",
                             "a/b",
                             "//",
                             "/a//b",
                             "/a//",
                             "/./",
                             "/.",
                             "/..",
                             "/a/.",
                             "/a/..",
                             "/a/./b",
                             "/a/../b",
                             "/a/b/..",
                             "///",
                             "/a/.../b"}) {
    SCOPED_TRACE(std::string(p));
    // "/a/." must be reported unclean because its clean form is "/a".
    EXPECT_EQ(isCleanPath(p), cleanPath(p) == p);
  }
}

}  // namespace
}  // namespace tarnwick::http
