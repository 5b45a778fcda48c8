// The audit trail end to end: actions and job outcomes of the built server
// read back from the box's journal by their MESSAGE_ID.
#include <gtest/gtest.h>

#include <systemd/sd-journal.h>

#include <chrono>
#include <map>
#include <thread>

#include "audit/entries.hpp"
#include "support/box.hpp"
#include "support/process.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

const std::string kToken = "audit-test-token";

HttpReply post(const RunningServer& s, const std::string& target) {
  return httpPost(s.port, target, {{"Authorization", "Bearer " + kToken}});
}

// Wall-clock microseconds are what sd_journal_seek_realtime_usec takes; a steady clock counts from
// another origin and would seek to the wrong place. The tests read this before they start the
// server, so what that server writes does not fall before it.
std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The entries with the MESSAGE_ID written since `since`, oldest first, with
// the fields this trail writes.
std::vector<Fields> trail(audit::Kind kind, std::int64_t since) {
  std::vector<Fields> out;
  sd_journal* j = nullptr;
  if (sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY) < 0) return out;
  const std::string match = "MESSAGE_ID=" + std::string(audit::messageId(kind));
  sd_journal_add_match(j, match.data(), match.size());
  // The seek only sets a position. The first sd_journal_next below moves onto an entry, so the
  // loop begins with the first match at or after `since`.
  sd_journal_seek_realtime_usec(j, static_cast<std::uint64_t>(since));
  while (sd_journal_next(j) > 0) {
    Fields f;
    const void* data = nullptr;
    size_t len = 0;
    // An item is NAME=value with a length and no ending NUL, in memory that a later journal call
    // may overwrite, hence the string copies.
    SD_JOURNAL_FOREACH_DATA(j, data, len) {
      std::string_view field(static_cast<const char*>(data), len);
      auto eq = field.find('=');
      std::string name(field.substr(0, eq));
      // Fields that journald adds by itself, such as _PID, change from run to run. Leaving them
      // out lets a test compare a whole entry with a literal map.
      if (name == "MESSAGE" || name == "MESSAGE_ID" || name == "PRIORITY" || name == "UNIT" ||
          name == "PACKAGE" || name.starts_with("TARNWICK_") || name == "SYSLOG_IDENTIFIER")
        f[name] = std::string(field.substr(eq + 1));
    }
    out.push_back(std::move(f));
  }
  sd_journal_close(j);
  return out;
}

// Waits until `n` entries of the kind are stored whose `field` (when given)
// has `value`. Servers of other tests that run meanwhile write to the same
// journal, so an entry is picked by what names it, not by its time alone.
std::vector<Fields> awaitTrail(audit::Kind kind, std::int64_t since, std::size_t n,
                               const std::string& field = {}, const std::string& value = {}) {
  std::vector<Fields> got;
  eventually([&] {
    // A pass reads from `since` again, so entries kept from the pass before would be counted
    // twice.
    got.clear();
    // An entry without the field gets an empty string from f[field], which differs from a
    // non-empty `value`, so it is passed over.
    for (auto& f : trail(kind, since))
      if (field.empty() || f[field] == value) got.push_back(std::move(f));
    return got.size() >= n;
  });
  // What the last pass found is returned even when it is fewer than `n`. The callers assert the
  // exact size, which also catches a second entry already stored.
  return got;
}

TEST(AuditBox, ActionsAndJobOutcomesAreInTheJournal) {
  boxName();
  ASSERT_EQ(box("reset-packages"), 0);
  const auto since = nowMicros();
  auto s = startServer(kToken,
                       "[services]\nmanaged = ['tw-echo@one.service']\n"
                       "[packages]\nmanaged = ['tw-pkg-beta']\n"
                       "[packages.restartServices]\n'tw-pkg-beta' = 'tw-restart-target.service'\n");
  ASSERT_EQ(post(*s, "/api/services/tw-echo@one.service/restart").status, 202);
  ASSERT_EQ(post(*s, "/api/services/tw-active.service/stop").status, 400);
  auto update = post(*s, "/api/packages/tw-pkg-beta/update");
  ASSERT_EQ(update.status, 202) << update.body;
  // The job's id is the rest of Location after its first ten characters. Without the header,
  // substr(10) throws on the empty string, so the test ends here instead of waiting for a job with
  // no id.
  const std::string job = update.header("Location").value_or("").substr(10);

  auto restarts = awaitTrail(audit::Kind::Restart, since, 1, "UNIT", "tw-echo@one.service");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0],
            (Fields{
                {"MESSAGE", "restart of tw-echo@one.service requested by 127.0.0.1: accepted"},
                {"MESSAGE_ID", std::string(audit::messageId(audit::Kind::Restart))},
                {"PRIORITY", "6"},
                {"SYSLOG_IDENTIFIER", "tarnwick"},
                {"TARNWICK_ACTION", "restart"},
                {"UNIT", "tw-echo@one.service"},
                {"TARNWICK_REMOTE", "127.0.0.1"},
                {"TARNWICK_RESULT", "accepted"},
                {"TARNWICK_STATUS", "202"},
            }));

  auto stops = awaitTrail(audit::Kind::Stop, since, 1, "UNIT", "tw-active.service");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["MESSAGE"],
            "stop of tw-active.service requested by 127.0.0.1 failed (400): service not managed");
  EXPECT_EQ(stops[0]["PRIORITY"], "3");
  EXPECT_EQ(stops[0]["TARNWICK_RESULT"], "failed: service not managed");
  EXPECT_EQ(stops[0]["UNIT"], "tw-active.service");

  auto updates = awaitTrail(audit::Kind::Update, since, 1, "TARNWICK_JOB", job);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["MESSAGE"],
            "update of tw-pkg-beta requested by 127.0.0.1: accepted as job " + job);
  EXPECT_EQ(updates[0]["PACKAGE"], "tw-pkg-beta");
  EXPECT_EQ(updates[0]["TARNWICK_JOB"], job);
  EXPECT_EQ(updates[0]["TARNWICK_RESULT"], "accepted");
  EXPECT_EQ(updates[0].count("UNIT"), 0u);

  auto outcomes = awaitTrail(audit::Kind::JobOutcome, since, 1, "TARNWICK_JOB", job);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["MESSAGE"],
            "tw-pkg-beta: update job " + job + " finished; tw-restart-target.service restarted");
  EXPECT_EQ(outcomes[0]["PRIORITY"], "6");
  EXPECT_EQ(outcomes[0]["TARNWICK_ACTION"], "job");
  EXPECT_EQ(outcomes[0]["PACKAGE"], "tw-pkg-beta");
  EXPECT_EQ(outcomes[0]["TARNWICK_REMOTE"], "127.0.0.1");
  EXPECT_EQ(outcomes[0]["TARNWICK_RESULT"], "finished");
  EXPECT_EQ(outcomes[0]["TARNWICK_JOB"], job);
  EXPECT_EQ(outcomes[0]["TARNWICK_RESTART"], "restarted");
  ASSERT_EQ(box("reset-packages"), 0);
}

TEST(AuditBox, AJobLostAtShutdownIsInTheJournalBeforeTheProcessEnds) {
  boxName();
  ASSERT_EQ(box("backend", {"dummy"}), 0);
  const auto since = nowMicros();
  auto s = startServer(kToken, "[packages]\nmanaged = ['powertop']\n");
  auto update = post(*s, "/api/packages/powertop/update");
  ASSERT_EQ(update.status, 202) << update.body;
  const std::string job = update.header("Location").value_or("").substr(10);
  // The signal follows the 202 at once, to catch the job unfinished; a job that had already
  // finished would not be reported as lost.
  s->process->signal(SIGTERM);
  EXPECT_EQ(s->process->wait(15s), 0);
  // The process has ended by now, so it must have handed the entry over already. This wait only
  // covers the time the journal takes to store it.
  auto outcomes = awaitTrail(audit::Kind::JobOutcome, since, 1, "TARNWICK_JOB", job);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["MESSAGE"], "powertop: update job " + job + " lost: the server shut down");
  EXPECT_EQ(outcomes[0]["PRIORITY"], "3");
  EXPECT_EQ(outcomes[0]["TARNWICK_RESULT"], "lost");
  ASSERT_EQ(box("backend", {"apt"}), 0);
}

// The brackets of an IPv6 address go together with the port, a zone such as %eth0 stays, and text
// without a port comes back as it is.
TEST(AuditAddress, ThePortIsLeftOut) {
  EXPECT_EQ(audit::clientAddress("127.0.0.1:51234"), "127.0.0.1");
  EXPECT_EQ(audit::clientAddress("[::1]:51234"), "::1");
  EXPECT_EQ(audit::clientAddress("[fe80::1%eth0]:80"), "fe80::1%eth0");
  EXPECT_EQ(audit::clientAddress("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(audit::clientAddress(""), "");
}

}  // namespace
}  // namespace tarnwick::testing
