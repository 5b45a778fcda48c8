// The journal's priority in front of each line of standard error, only when
// standard error is the journal stream the manager connected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log/stderr.hpp"
#include "support/process.hpp"

namespace tarnwick::testing {
namespace {

TEST(ServiceManager, PriorityPrefixOnlyOnTheJournalStream) {
  TempDir dir;
  const std::string path = dir.write("stderr", "");
  int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(file, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);

  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  struct Case {
    const char* env;  // JOURNAL_STREAM, or nullptr for unset
    std::string want;
  };
  const Case cases[] = {
      {mine.c_str(), "<3>"},
      {other.c_str(), ""},  // inherited from a process whose stderr went there
      {"garbage", ""},
      {nullptr, ""},
  };
  std::vector<std::string> got, lines;
  for (const auto& c : cases) {
    if (c.env)
      ::setenv("JOURNAL_STREAM", c.env, 1);
    else
      ::unsetenv("JOURNAL_STREAM");
    got.push_back(log::stderrPriority(3));
    // A report of several lines: each one is an entry of the journal.
    lines.push_back(log::stderrLines("report\n  at frame 1\nlast", 3));
  }
  ::unsetenv("JOURNAL_STREAM");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string& p = cases[i].want;
    EXPECT_EQ(got[i], p) << (cases[i].env ? cases[i].env : "unset");
    EXPECT_EQ(lines[i], p + "report\n" + p + "  at frame 1\n" + p + "last");
  }
}

}  // namespace
}  // namespace tarnwick::testing
