// Update and refresh jobs: the table on its own, then the jobs of real
// PackageKit transactions in the box, from acceptance to their outcome.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "api/host.hpp"
#include "api/jobs.hpp"
#include "support/box.hpp"
#include "support/bus_monitor.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/run_on_strand.hpp"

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

TEST(JobTable, TheJoinRule) {
  using K = api::JobClaim::Kind;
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
  api::JobStart start;
  const auto far = std::chrono::steady_clock::now() + 20s;
  std::vector<std::future<std::optional<api::JobStart::Reply>>> waiting;
  for (int i = 0; i < 4; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      return runOnStrand<std::optional<api::JobStart::Reply>>([&]() { return start.wait(far); });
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
  auto late = runOnStrand<std::optional<api::JobStart::Reply>>([&]() { return start.wait(far); });
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409);
  // Without a reply, a wait ends at its deadline.
  api::JobStart silent;
  auto none = runOnStrand<std::optional<api::JobStart::Reply>>(
      [&]() { return silent.wait(std::chrono::steady_clock::now() + 50ms); });
  EXPECT_FALSE(none);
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

// tw-pkg-slow 1.0 installed, so that its update to 2.0 is pending; that
// update holds dpkg, and with it PackageKit's whole queue, until release().
// Whatever the test did, the update is let go and the packages put back.
struct SlowUpdate {
  SlowUpdate() {
    EXPECT_EQ(box("backend", {"apt"}), 0);
    EXPECT_EQ(box("reset-packages"), 0);
    EXPECT_EQ(box("exec", {"dpkg", "-i", "/srv/pkrepo/tw-pkg-slow_1.0_all.deb"}), 0);
  }
  ~SlowUpdate() {
    release();
    EXPECT_EQ(box("reset-packages"), 0);
  }
  // Whether the update waits at its gate now.
  static bool held() { return box("exec", {"test", "-p", kGate}) == 0; }
  void release() {
    if (released_) return;
    released_ = true;
    EXPECT_EQ(box("exec", {"sh", "-c", std::string("echo go > ") + kGate}), 0);
  }

  static constexpr const char* kGate = "/run/tw-pkg-slow.gate";
  bool released_ = false;
};

// Runs f(i) for i in [0, n) on `threads` threads at once.
template <typename F>
void inParallel(int n, int threads, F f) {
  std::vector<std::thread> workers;
  std::atomic<int> next{0};
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = next++; i < n; i = next++) f(i);
    });
  for (auto& w : workers) w.join();
}

// Refreshes asked for while PackageKit is busy with a long update all join
// one refresh job, and every job is watched over one bus connection: the
// bus daemon's connections for the user are never used up.
TEST(JobsBox, RefreshesBehindASlowUpdateJoinOneJobAndShareOneConnection) {
  SlowUpdate slow;
  auto s = serve("[packages]\nmanaged = ['tw-pkg-slow']\n");
  BusMonitor refreshes(
      "type='method_call',interface='org.freedesktop.PackageKit.Transaction',"
      "member='RefreshCache'");
  auto accepted = post(*s, "/api/packages/tw-pkg-slow/update");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const std::string updatePath = jobPath(accepted);
  ASSERT_TRUE(eventually(&SlowUpdate::held, 60s)) << get(*s, updatePath).body;

  constexpr int kRefreshes = 300;
  std::vector<HttpReply> replies(kRefreshes);
  inParallel(kRefreshes, 30, [&](int i) {
    try {
      replies[i] = post(*s, "/api/packages/refresh");
    } catch (const std::exception& e) {
      replies[i].body = e.what();
    }
  });
  std::map<std::string, int> locations;
  int accepted202 = 0;
  for (const auto& r : replies) {
    if (r.status == 202 && r.body == "{\"status\":\"refresh started\"}\n") ++accepted202;
    ++locations[r.header("Location").value_or(std::to_string(r.status) + " " + r.body)];
  }
  EXPECT_EQ(accepted202, kRefreshes);
  ASSERT_EQ(locations.size(), 1u) << locations.begin()->first;
  const std::string refreshPath = locations.begin()->first;
  EXPECT_NE(refreshPath, updatePath);
  EXPECT_EQ(refreshes.count(), 1);
  // Both jobs are under way, both watched over the watcher's one connection;
  // the requests' own connections are closed.
  EXPECT_EQ(member(get(*s, updatePath).body, "state"), "\"running\"");
  EXPECT_EQ(member(get(*s, refreshPath).body, "state"), "\"queued\"");
  EXPECT_EQ(unixStreamConnections(s->process->pid()), 1);

  slow.release();
  EXPECT_EQ(member(awaitEnd(*s, updatePath), "state"), "\"finished\"");
  EXPECT_EQ(member(awaitEnd(*s, refreshPath), "state"), "\"finished\"");
  EXPECT_EQ(installedVersion("tw-pkg-slow").rfind("2.0", 0), 0u);
  // The watcher stays for the next jobs.
  EXPECT_EQ(unixStreamConnections(s->process->pid()), 1);
}

// Updates of one package asked for at the same time are one job: one
// transaction, and one restart of its service, which systemd's start limit
// would otherwise leave failed.
TEST(JobsBox, SimultaneousUpdatesOfOnePackageJoinOneJob) {
  SlowUpdate slow;
  auto s = serve(
      "[packages]\nmanaged = ['tw-pkg-slow']\n[packages.restartServices]\n"
      "'tw-pkg-slow' = 'tw-restart-target.service'\n");
  BusMonitor updates(
      "type='method_call',interface='org.freedesktop.PackageKit.Transaction',"
      "member='UpdatePackages'");
  BusMonitor restarts(
      "type='method_call',interface='org.freedesktop.systemd1.Manager',member='RestartUnit'");
  const std::string invocation = unitProperty("tw-restart-target.service", "InvocationID");

  constexpr int kUpdates = 8;
  std::vector<HttpReply> replies(kUpdates);
  inParallel(kUpdates, kUpdates, [&](int i) {
    try {
      replies[i] = post(*s, "/api/packages/tw-pkg-slow/update");
    } catch (const std::exception& e) {
      replies[i].body = e.what();
    }
  });
  std::set<std::string> locations;
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.body, "{\"status\":\"update started\"}\n");
    locations.insert(r.header("Location").value_or(""));
  }
  ASSERT_EQ(locations.size(), 1u);
  const std::string path = *locations.begin();
  // Asked again while it is held: the same job still.
  ASSERT_TRUE(eventually(&SlowUpdate::held, 60s)) << get(*s, path).body;
  auto again = post(*s, "/api/packages/tw-pkg-slow/update");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.header("Location"), path);
  EXPECT_EQ(member(get(*s, "/api/jobs?package=tw-pkg-slow").body, "id"),
            "\"" + path.substr(std::string("/api/jobs/").size()) + "\"");
  EXPECT_EQ(get(*s, "/api/jobs").body.find("},{"), std::string::npos) << "more than one job";

  slow.release();
  auto body = awaitEnd(*s, path);
  EXPECT_EQ(member(body, "state"), "\"finished\"") << body;
  EXPECT_EQ(member(body, "restart"),
            "{\"unit\":\"tw-restart-target.service\",\"result\":\"restarted\"}");
  EXPECT_EQ(updates.count(), 1);
  EXPECT_EQ(restarts.count(), 1);
  EXPECT_NE(unitProperty("tw-restart-target.service", "InvocationID"), invocation);
  EXPECT_EQ(unitProperty("tw-restart-target.service", "ActiveState"), "active\n");
}

}  // namespace
}  // namespace tarnwick::testing
