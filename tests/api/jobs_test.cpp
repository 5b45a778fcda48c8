// Update and refresh jobs: the table on its own, then the jobs of real
// PackageKit transactions in the box, from acceptance to their outcome.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "api/host.hpp"
#include "api/jobs.hpp"
#include "support/box.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using api::Job;
using api::JobKind;
using api::JobState;
using api::jobStateText;
using api::JobTable;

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
  api::RebootNotes reboots;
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
  EXPECT_TRUE(api::strongerRestart(std::nullopt, 1));
  EXPECT_TRUE(api::strongerRestart(2, 3));   // application, then session
  EXPECT_FALSE(api::strongerRestart(6, 3));  // security-system, then session
  EXPECT_FALSE(api::strongerRestart(4, 6));  // system, then security-system: no stronger
  // Only the system's kinds ask for a reboot of the host.
  struct Case {
    std::uint32_t restart;
    bool reboot;
    const char* text;
  } cases[] = {{0, false, "unknown"},        {1, false, "none"},   {2, false, "application"},
               {3, false, "session"},        {4, true, "system"},  {5, false, "security-session"},
               {6, true, "security-system"}, {7, false, "unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(api::asksReboot(c.restart), c.reboot) << c.restart;
    EXPECT_EQ(api::packageKitRestartText(c.restart), c.text) << c.restart;
  }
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

class JobJson : public LocalZoneTest {};

TEST_F(JobJson, MembersInTheirOrderWithNullForWhatIsNotKnown) {
  use("UTC");
  Job j;
  j.id = "cafe0001-7";
  j.package = "tw-pkg-\"alpha\"";
  j.transaction = "/12_abc";
  j.startedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(api::jobJson(j),
            "{\"id\":\"cafe0001-7\",\"kind\":\"update\",\"package\":\"tw-pkg-\\\"alpha\\\"\","
            "\"transaction\":\"/12_abc\",\"state\":\"queued\",\"status\":null,\"percentage\":null,"
            "\"exit\":null,\"error\":null,\"lost\":null,\"restart\":null,\"requireRestart\":null,"
            "\"startedAt\":\"2023-11-14T22:13:20Z\",\"endedAt\":null,\"authorization\":null}");
  j.kind = JobKind::Refresh;
  j.package.clear();
  j.state = JobState::Failed;
  j.status = 10;
  j.percentage = 0;
  j.exit = 2;
  j.errorCode = 14;
  j.errorText = "dpkg said no";
  j.restartUnit = "x.service";
  j.restartResult = "not done because the update failed";
  j.requireRestart = 4;
  j.endedAt = j.startedAt + std::chrono::milliseconds(1500);
  j.authorization = "PackageKit error: dpkg said no";
  EXPECT_EQ(api::jobJson(j),
            "{\"id\":\"cafe0001-7\",\"kind\":\"refresh\",\"package\":null,"
            "\"transaction\":\"/12_abc\",\"state\":\"failed\",\"status\":\"update\","
            "\"percentage\":0,\"exit\":\"failed\",\"error\":{\"code\":14,\"text\":\"dpkg said "
            "no\"},\"lost\":null,\"restart\":{\"unit\":\"x.service\",\"result\":\"not done because "
            "the update failed\"},\"requireRestart\":\"system\","
            "\"startedAt\":\"2023-11-14T22:13:20Z\",\"endedAt\":\"2023-11-14T22:13:21.5Z\","
            "\"authorization\":\"PackageKit error: dpkg said no\"}");
  EXPECT_EQ(api::jobsJson({}), "[]");
}

TEST_F(JobJson, PackageKitNamesBeyondTheirTablesAreUnknown) {
  EXPECT_EQ(api::packageKitStatusText(36), "run-hook");
  EXPECT_EQ(api::packageKitStatusText(37), "unknown");
  EXPECT_EQ(api::packageKitExitText(11), "repair-required");
  EXPECT_EQ(api::packageKitExitText(12), "unknown");
  EXPECT_EQ(api::packageKitRestartText(6), "security-system");
  EXPECT_EQ(api::packageKitRestartText(7), "unknown");
}

// --- Against the box --------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;
const std::string kToken = "jobs-test-token";
const Headers kAuth = {{"Authorization", "Bearer " + kToken}};

std::unique_ptr<RunningServer> serve(const std::string& toml) {
  boxName();
  return startServer(kToken, toml);
}

HttpReply get(const RunningServer& s, const std::string& target) {
  return httpGet(s.port, target, kAuth);
}

HttpReply post(const RunningServer& s, const std::string& target) {
  return httpPost(s.port, target, kAuth);
}

// The raw JSON text of a top-level member of a compact object ("" when absent);
// enough for the job records, whose nested objects hold no braces in strings.
std::string member(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  std::size_t end = at;
  if (json[at] == '"') {
    end = json.find('"', at + 1) + 1;
  } else if (json[at] == '{') {
    end = json.find('}', at) + 1;
  } else {
    end = json.find_first_of(",}", at);
  }
  return json.substr(at, end - at);
}

// The job an accepted action points to with its Location header.
std::string jobPath(const HttpReply& accepted) {
  auto location = accepted.header("Location").value_or("");
  EXPECT_TRUE(std::regex_match(location, std::regex("/api/jobs/[0-9a-f]{8}-[0-9]+"))) << location;
  return location;
}

// Polls the job until it has ended; returns its last record.
std::string awaitEnd(const RunningServer& s, const std::string& path,
                     std::chrono::seconds limit = 60s) {
  std::string body;
  eventually(
      [&] {
        body = get(s, path).body;
        auto state = member(body, "state");
        return state != "\"queued\"" && state != "\"running\"";
      },
      limit);
  return body;
}

const char* kPowertop =
    "[packages]\nmanaged = ['powertop']\n[packages.restartServices]\npowertop = "
    "'tw-restart-target.service'\n";

TEST(JobsBox, AnUpdateShowsItsProgressThenItsOutcome) {
  // The dummy backend takes about 20 s over an update and reports along the way.
  ASSERT_EQ(box("backend", {"dummy"}), 0);
  auto s = serve(kPowertop);
  ASSERT_EQ(get(*s, "/api/jobs").body, "[]\n");
  std::string invocation = unitProperty("tw-restart-target.service", "InvocationID");
  auto accepted = post(*s, "/api/packages/powertop/update");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.body, "{\"status\":\"update started\"}\n");
  const std::string path = jobPath(accepted);

  std::set<std::string> percentages, statuses;
  std::string body;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    body = get(*s, path).body;
    auto state = member(body, "state");
    if (state != "\"queued\"" && state != "\"running\"") break;
    if (state == "\"running\"") {
      percentages.insert(member(body, "percentage"));
      statuses.insert(member(body, "status"));
      EXPECT_EQ(member(body, "endedAt"), "null");
      EXPECT_EQ(member(body, "restart"),
                "{\"unit\":\"tw-restart-target.service\",\"result\":null}");
    }
    std::this_thread::sleep_for(200ms);
  }
  percentages.erase("null");
  EXPECT_GE(percentages.size(), 2u) << "percentages seen while running";
  for (const auto& p : percentages) EXPECT_LE(std::stoi(p), 100) << p;
  EXPECT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.count("\"wait\""), 0u);

  EXPECT_EQ(member(body, "state"), "\"finished\"") << body;
  EXPECT_EQ(member(body, "kind"), "\"update\"");
  EXPECT_EQ(member(body, "package"), "\"powertop\"");
  EXPECT_EQ(member(body, "exit"), "\"success\"");
  EXPECT_EQ(member(body, "error"), "null");
  EXPECT_EQ(member(body, "restart"),
            "{\"unit\":\"tw-restart-target.service\",\"result\":\"restarted\"}");
  EXPECT_NE(member(body, "endedAt"), "null");
  EXPECT_EQ(member(body, "transaction").rfind("\"/", 0), 0u) << body;
  EXPECT_NE(unitProperty("tw-restart-target.service", "InvocationID"), invocation);

  // A refresh is a job too; the list is newest first and filters by package.
  auto refresh = post(*s, "/api/packages/refresh");
  ASSERT_EQ(refresh.status, 202);
  EXPECT_EQ(refresh.body, "{\"status\":\"refresh started\"}\n");
  const std::string refreshPath = jobPath(refresh);
  auto refreshed = awaitEnd(*s, refreshPath);
  EXPECT_EQ(member(refreshed, "state"), "\"finished\"") << refreshed;
  EXPECT_EQ(member(refreshed, "kind"), "\"refresh\"");
  EXPECT_EQ(member(refreshed, "package"), "null");
  EXPECT_EQ(member(refreshed, "restart"), "null");

  auto all = get(*s, "/api/jobs");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.header("Content-Type"), "application/json");
  const std::string updateId = path.substr(std::string("/api/jobs/").size());
  const std::string refreshId = refreshPath.substr(std::string("/api/jobs/").size());
  EXPECT_LT(all.body.find(refreshId), all.body.find(updateId)) << all.body;
  auto mine = get(*s, "/api/jobs?package=powertop").body;
  EXPECT_NE(mine.find(updateId), std::string::npos);
  EXPECT_EQ(mine.find(refreshId), std::string::npos);
  EXPECT_EQ(get(*s, "/api/jobs?package=bash").body, "[]\n");

  auto unknown = get(*s, "/api/jobs/" + updateId + "0");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "job not found\n");
  EXPECT_EQ(httpGet(s->port, path).status, 401);
  ASSERT_EQ(box("backend", {"apt"}), 0);
}

const char* kBoxPackages =
    "[packages]\nmanaged = ['tw-pkg-alpha', 'tw-pkg-beta', 'tw-pkg+plus']\n"
    "[packages.restartServices]\n'tw-pkg-alpha' = 'tw-restart-target.service'\n"
    "'tw-pkg-beta' = 'tw-jobs-broken.service'\n'tw-pkg+plus' = 'tw-jobs-absent.service'\n";

// A file the test writes into the box, removed whatever the test's outcome.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() { std::remove(path.c_str()); }
};

std::string installedVersion(const std::string& package) {
  return commandOutput("cat \"$BOX_ROOT/usr/share/tarnwick-box/" + package +
                       ".version\" 2>/dev/null");
}

TEST(JobsBox, AFailedUpdateKeepsPackageKitsTextAndRestartsNothing) {
  ASSERT_EQ(box("reset-packages"), 0);
  // dpkg runs the installed version's prerm first on an upgrade: when it
  // fails, the upgrade fails and the old version stays.
  const std::string prerm =
      commandOutput("printf %s \"$BOX_ROOT\"") + "/var/lib/dpkg/info/tw-pkg-alpha.prerm";
  RemovedAtEnd guard{prerm};
  ASSERT_EQ(std::system(("printf '#!/bin/sh\\necho refusing >&2\\nexit 1\\n' > " + prerm +
                         " && chmod 755 " + prerm)
                            .c_str()),
            0);
  auto s = serve(kBoxPackages);
  std::string invocation = unitProperty("tw-restart-target.service", "InvocationID");
  auto accepted = post(*s, "/api/packages/tw-pkg-alpha/update");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  auto body = awaitEnd(*s, jobPath(accepted));
  EXPECT_EQ(member(body, "state"), "\"failed\"") << body;
  EXPECT_EQ(member(body, "exit"), "\"failed\"");
  auto error = member(body, "error");
  EXPECT_TRUE(std::regex_search(error, std::regex("^\\{\"code\":[0-9]+,\"text\":\"[^\"]+")))
      << error;
  EXPECT_EQ(member(body, "restart"),
            "{\"unit\":\"tw-restart-target.service\",\"result\":\"not done because the update "
            "failed\"}");
  EXPECT_NE(member(body, "endedAt"), "null");
  EXPECT_TRUE(installedVersion("tw-pkg-alpha").starts_with("1.0"));
  EXPECT_EQ(unitProperty("tw-restart-target.service", "InvocationID"), invocation);
  std::remove(prerm.c_str());
  ASSERT_EQ(box("reset-packages"), 0);
}

TEST(JobsBox, TheRestartAfterAnUpdateIsRecordedAsSystemdEndedIt) {
  ASSERT_EQ(box("reset-packages"), 0);
  // A unit whose start fails: its restart job is removed with "failed".
  const std::string root = commandOutput("printf %s \"$BOX_ROOT\"");
  ASSERT_FALSE(root.empty());
  RemovedAtEnd guard{root + "/etc/systemd/system/tw-jobs-broken.service"};
  ASSERT_EQ(std::system(("printf '[Service]\\nType=oneshot\\nExecStart=/bin/false\\n' > " + root +
                         "/etc/systemd/system/tw-jobs-broken.service")
                            .c_str()),
            0);
  ASSERT_EQ(std::system((std::string(TARNWICK_SOURCE_DIR) + "/tests/system/box exec " + boxName() +
                         " systemctl daemon-reload")
                            .c_str()),
            0);
  auto s = serve(kBoxPackages);
  std::string invocation = unitProperty("tw-restart-target.service", "InvocationID");
  struct Case {
    std::string target;
    std::string restart;
  };
  const Case cases[] = {
      {"tw-pkg-alpha", "{\"unit\":\"tw-restart-target.service\",\"result\":\"restarted\"}"},
      {"tw-pkg-beta", "{\"unit\":\"tw-jobs-broken.service\",\"result\":\"failed: failed\"}"},
      {"tw-pkg%2Bplus",
       "{\"unit\":\"tw-jobs-absent.service\",\"result\":\"failed: RestartUnit "
       "tw-jobs-absent.service: Unit tw-jobs-absent.service not found.\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto accepted = post(*s, "/api/packages/" + c.target + "/update");
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    auto body = awaitEnd(*s, jobPath(accepted));
    EXPECT_EQ(member(body, "state"), "\"finished\"") << body;
    EXPECT_EQ(member(body, "exit"), "\"success\"");
    EXPECT_EQ(member(body, "restart"), c.restart);
  }
  EXPECT_NE(unitProperty("tw-restart-target.service", "InvocationID"), invocation);
  ASSERT_EQ(box("reset-packages"), 0);
}

TEST(JobsBox, ShutdownLogsARunningJobAsLost) {
  ASSERT_EQ(box("backend", {"dummy"}), 0);
  auto s = serve(kPowertop);
  auto accepted = post(*s, "/api/packages/powertop/update");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const std::string path = jobPath(accepted);
  std::string transaction;
  EXPECT_TRUE(eventually([&] {
    auto body = get(*s, path).body;
    transaction = member(body, "transaction");
    return member(body, "state") == "\"running\"";
  }));
  s->process->signal(SIGTERM);
  EXPECT_EQ(s->process->wait(15s), 0);
  const std::string id = path.substr(std::string("/api/jobs/").size());
  const std::string line = "job " + id + " (update powertop, transaction " +
                           transaction.substr(1, transaction.size() - 2) +
                           ") lost: the server shut down; tw-restart-target.service will not be "
                           "restarted\n";
  EXPECT_NE(s->process->err().find(line), std::string::npos) << s->process->err();
  ASSERT_EQ(box("backend", {"apt"}), 0);
}

}  // namespace
}  // namespace tarnwick::testing
