// The I/O thread count follows the CPUs the process may use, not the machine's.
#include <sched.h>

#include <gtest/gtest.h>

#include <vector>

#include "program/program.hpp"

namespace tarnwick::program {
namespace {

TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> allowed;
  // The ids collected are those the mask permits, which need not start at 0 or be consecutive. The
  // narrower masks below are built from them because the kernel refuses a mask without a permitted
  // CPU.
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) allowed.push_back(c);
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(usableCpus(), allowed.size());

  for (std::size_t want : {std::size_t{1}, std::size_t{2}}) {
    if (want > allowed.size()) break;
    SCOPED_TRACE(want);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (std::size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &narrow);
    ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
    EXPECT_EQ(usableCpus(), want);
  }
  // Puts the mask back, or later tests in this process would run on the narrowed one.
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace tarnwick::program
