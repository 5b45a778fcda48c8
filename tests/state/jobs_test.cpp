// The job table on its own: ids, the package filter, the hooks that hear
// each job as it ends, and the jobs lost at shutdown.
#include <gtest/gtest.h>

#include <set>

#include "state/jobs.hpp"
#include "state/reboots.hpp"

namespace tarnwick::testing {
namespace {

using state::Job;
using state::JobKind;
using state::JobState;
using state::jobStateText;
using state::JobTable;

TEST(JobTable, IdsNeverRepeatAndOnlyTheNewestAreKept) {
  JobTable table;
  std::set<std::string> ids;
  for (int i = 0; i < 105; ++i) ids.insert(table.add(JobKind::Update, "p", "/t"));
  EXPECT_EQ(ids.size(), 105u);
  auto jobs = table.list();
  ASSERT_EQ(jobs.size(), JobTable::kKeep);
  EXPECT_EQ(jobs.front().id, table.prefix() + "-105");
  EXPECT_EQ(jobs.back().id, table.prefix() + "-6");
  EXPECT_FALSE(table.find(table.prefix() + "-5"));
  EXPECT_TRUE(table.find(table.prefix() + "-6"));
  // Another start, another prefix: an old id cannot name a new job.
  EXPECT_NE(JobTable().prefix(), table.prefix());
  EXPECT_EQ(table.prefix().size(), 8u);
}

TEST(JobTable, ThePackageFilterAndTheRebootsAskedFor) {
  JobTable table;
  state::RebootNotes reboots;
  table.addOnEnd([&](const Job& j) { reboots.noteEnded(j); });
  auto end = [&](const std::string& id, JobState state, std::optional<std::uint32_t> restart,
                 std::vector<std::string> asking) {
    table.update(id, [&](Job& j) {
      j.state = state;
      j.requireRestart = restart;
      j.rebootPackages = asking;
    });
  };
  // PackageKit's values: 2 application, 3 session, 4 system, 5 security-session,
  // 6 security-system (apt's backend sends 4 for a kernel's update).
  end(table.add(JobKind::Update, "a", "/1"), JobState::Finished, 2, {});     // application
  end(table.add(JobKind::Update, "b", "/2"), JobState::Failed, 4, {"b"});    // failed: not taken
  end(table.add(JobKind::Refresh, "", "/3"), JobState::Finished, 1, {});     // none
  end(table.add(JobKind::Update, "a", "/4"), JobState::Finished, 4, {"a"});  // system
  end(table.add(JobKind::Update, "c", "/5"), JobState::Finished, 6, {"c", "a"});
  // In the order asked, each once.
  EXPECT_EQ(reboots.packages(), (std::vector<std::string>{"a", "c"}));
  auto a = table.list("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].transaction, "/4");
  EXPECT_EQ(a[1].transaction, "/1");
  EXPECT_TRUE(table.list("nope").empty());
}

TEST(JobTable, LosingNamesEveryJobStillRunningOnce) {
  std::vector<std::string> lines;
  JobTable table([&](const std::string& l) { lines.push_back(l); }, "cafe0001");
  std::vector<std::string> ended;
  table.addOnEnd(
      [&](const Job& j) { ended.push_back(j.id + " " + std::string(jobStateText(j.state))); });
  // A second hook (as the audit trail's beside the reboot notes) hears the same.
  std::vector<std::string> alsoEnded;
  table.addOnEnd([&](const Job& j) { alsoEnded.push_back(j.id); });
  auto done = table.add(JobKind::Update, "a", "/1");
  table.update(done, [](Job& j) { j.state = JobState::Finished; });
  table.update(done, [](Job& j) { j.percentage = 100; });
  table.add(JobKind::Update, "b", "/2", "b.service");
  table.add(JobKind::Refresh, "", "/3");
  EXPECT_EQ(table.loseAll("the server shut down"), 2u);
  EXPECT_EQ(table.loseAll("again"), 0u);
  table.lose(done, "late");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "job cafe0001-2 (update b, transaction /2) lost: the server shut down; "
                       "b.service will not be restarted",
                       "job cafe0001-3 (refresh, transaction /3) lost: the server shut down"}));
  // Each job is heard once, when it ends, however often it changes after.
  EXPECT_EQ(ended, (std::vector<std::string>{"cafe0001-1 finished", "cafe0001-2 lost",
                                             "cafe0001-3 lost"}));
  EXPECT_EQ(alsoEnded, (std::vector<std::string>{"cafe0001-1", "cafe0001-2", "cafe0001-3"}));
  EXPECT_EQ(table.find(done)->state, JobState::Finished);
  auto lost = table.find("cafe0001-2");
  EXPECT_EQ(lost->state, JobState::Lost);
  EXPECT_TRUE(lost->endedAt);
}

}  // namespace
}  // namespace tarnwick::testing
