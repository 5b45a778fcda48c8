// One table for the text of system error numbers in every message.
#include "util/errno.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwick::util {
namespace {

TEST(ErrnoText, Table) {
  struct Case {
    int err;
    const char* want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EISDIR, "is a directory"},
      {EIO, "input/output error"},
      {ECONNREFUSED, "connection refused"},
      {EPERM, "operation not permitted"},
      {EADDRINUSE, "address already in use"},
      // A first word in capitals is an acronym and keeps its case.
      {EDOTDOT, "RFS specific error"},
      {ENOCSI, "no CSI structure available"},
      {0, "success"},
      {99999, "unknown error 99999"},
      {-5, "unknown error -5"},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoText(c.err), c.want) << c.err;
}

}  // namespace
}  // namespace tarnwick::util
