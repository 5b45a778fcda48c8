// The job table on its own: ids, what it keeps, the package filter, the hooks
// that hear each job as it ends, the jobs lost at shutdown, and the join rule.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "state/jobs.hpp"
#include "state/reboots.hpp"
#include "support/run_on_strand.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using state::Job;
using state::JobKind;
using state::JobState;
using state::jobStateText;
using state::JobTable;

void finish(JobTable& table, const std::string& id) {
  table.update(id, [](Job& j) { j.state = JobState::Finished; });
}

TEST(JobTable, IdsNeverRepeatAndOnlyTheNewestAreKept) {
  JobTable table;
  std::set<std::string> ids;
  for (int i = 0; i < 105; ++i) {
    auto id = table.add(JobKind::Update, "p", "/t");
    finish(table, id);
    ids.insert(id);
  }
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

// A job still running outlives any number of newer ones: its outcome, its
// audit entry and its reboot note still come when it ends.
TEST(JobTable, AJobThatHasNotEndedIsNeverDropped) {
  JobTable table;
  std::vector<std::string> heard;
  table.addOnEnd([&](const Job& j) { heard.push_back(j.id); });
  const auto running = table.add(JobKind::Update, "slow", "/slow");
  const auto queued = table.add(JobKind::Refresh, "", "/queued");
  table.update(running, [](Job& j) { j.state = JobState::Running; });
  std::string newest;
  for (std::size_t i = 0; i < 2 * JobTable::kKeep; ++i) {
    newest = table.add(JobKind::Update, "p", "/t");
    finish(table, newest);
  }
  auto jobs = table.list();
  ASSERT_EQ(jobs.size(), JobTable::kKeep);
  EXPECT_EQ(jobs.front().id, newest);
  EXPECT_EQ(jobs.back().id, running);
  EXPECT_EQ(jobs[jobs.size() - 2].id, queued);
  ASSERT_TRUE(table.find(running));
  EXPECT_EQ(table.list("slow").size(), 1u);

  heard.clear();
  table.update(running, [](Job& j) { j.state = JobState::Failed; });
  EXPECT_EQ(heard, std::vector<std::string>{running});
  EXPECT_EQ(table.find(running)->state, JobState::Failed);
  // Once ended, it is old like any other and makes room for the next job.
  table.add(JobKind::Update, "p", "/t");
  EXPECT_FALSE(table.find(running));
  EXPECT_TRUE(table.find(queued));
  EXPECT_EQ(table.list().size(), JobTable::kKeep);
  EXPECT_EQ(table.list().back().id, queued);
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
TEST(JobTable, TheJoinRule) {
  using K = state::JobClaim::Kind;
  JobTable table({}, "cafe0002");
  auto refresh = table.claim(JobKind::Refresh, {});
  ASSERT_EQ(refresh.kind, K::Start);
  auto update = table.claim(JobKind::Update, {"a"});
  ASSERT_EQ(update.kind, K::Start);
  struct Case {
    const char* what;
    JobKind kind;
    std::vector<std::string> packages;
    K expect;
    std::string jobId;  // for Join and Conflict
    bool covers;        // for Wait
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto got = table.claim(c.kind, c.packages);
      EXPECT_EQ(got.kind, c.expect) << c.what;
      EXPECT_EQ(got.jobId, c.jobId) << c.what;
      if (c.expect == K::Wait) {
        EXPECT_EQ(got.covers, c.covers) << c.what;
      }
      if (got.kind == K::Start) table.endStart(got.start, {});
    }
  };
  // Both are being started: a request for the same waits for its reply.
  check({
      {"refresh while one starts", JobKind::Refresh, {}, K::Wait, "", true},
      {"same update while it starts", JobKind::Update, {"a"}, K::Wait, "", true},
      {"an update holding more", JobKind::Update, {"a", "b"}, K::Wait, "", false},
      {"another package", JobKind::Update, {"b"}, K::Start, "", false},
  });
  // Accepted: now they are jobs, queued or running.
  const std::string refreshJob = table.add(JobKind::Refresh, "", "/1");
  table.endStart(refresh.start, {202, "{\"status\":\"refresh started\"}\n", "/api/jobs/x"});
  const std::string updateJob = table.add(JobKind::Update, "a", "/2");
  table.endStart(update.start, {});
  table.update(updateJob, [](Job& j) { j.state = JobState::Running; });
  check({
      {"refresh", JobKind::Refresh, {}, K::Join, refreshJob, true},
      {"same package", JobKind::Update, {"a"}, K::Join, updateJob, true},
      {"partial overlap", JobKind::Update, {"b", "a"}, K::Conflict, updateJob, false},
      {"no overlap", JobKind::Update, {"b"}, K::Start, "", false},
  });
  // Once a job has ended, the next request starts one of its own.
  table.update(refreshJob, [](Job& j) { j.state = JobState::Finished; });
  table.update(updateJob, [](Job& j) { j.state = JobState::Failed; });
  check({
      {"refresh after the end", JobKind::Refresh, {}, K::Start, "", false},
      {"update after the end", JobKind::Update, {"a"}, K::Start, "", false},
  });
}

TEST(JobTable, AStartsReplyReachesItsWaitersOnTheirOwnThreads) {
  state::JobStart start;
  const auto far = std::chrono::steady_clock::now() + 20s;
  std::vector<std::future<std::optional<state::JobStart::Reply>>> waiting;
  for (int i = 0; i < 4; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      return runOnStrand<std::optional<state::JobStart::Reply>>([&]() { return start.wait(far); });
    }));
  // None of them has an answer before the start has one.
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout);
  start.finish({409, "no update available for a\n", ""});
  for (auto& w : waiting) {
    auto reply = w.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 409);
    EXPECT_EQ(reply->body, "no update available for a\n");
  }
  // After the reply, a wait returns it at once; a second finish changes nothing.
  start.finish({500, "late", ""});
  auto late = runOnStrand<std::optional<state::JobStart::Reply>>([&]() { return start.wait(far); });
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409);
  // Without a reply, a wait ends at its deadline.
  state::JobStart silent;
  auto none = runOnStrand<std::optional<state::JobStart::Reply>>(
      [&]() { return silent.wait(std::chrono::steady_clock::now() + 50ms); });
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace tarnwick::testing
