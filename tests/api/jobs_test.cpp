// Update and refresh jobs as the API shows them: their JSON, then the jobs of
// real PackageKit transactions in the box, from acceptance to their outcome.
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

#include "api/jobs.hpp"
#include "support/box.hpp"
#include "support/bus_monitor.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "support/run_on_strand.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using state::Job;
using state::JobKind;
using state::JobState;

// Checks job records first as plain JSON built from a hand-made Job, then over HTTP while
// PackageKit works in the box. A box test posts an action, takes the job's path from the Location
// header with jobPath() and polls it until the state is neither queued nor running. member() cuts
// values out of the record as raw text, so expected strings carry their own JSON quotes. The
// PackageKit backend and the installed packages are state the box tests share, so a test sets what
// it relies on before it starts its server and puts it back at its end.
class JobJson : public LocalZoneTest {};

TEST_F(JobJson, MembersInTheirOrderWithNullForWhatIsNotKnown) {
  // The expected times end in Z, so the zone is fixed here.
  use("UTC");
  Job j;
  j.id = "cafe0001-7";
  // The quotes in the name check the escaping: each one must come out as a backslash and a quote.
  j.package = "tw-pkg-\"alpha\"";
  j.transaction = "/12_abc";
  j.startedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(api::jobJson(j),
            "{\"id\":\"cafe0001-7\",\"kind\":\"update\",\"package\":\"tw-pkg-\\\"alpha\\\"\","
            "\"transaction\":\"/12_abc\",\"state\":\"queued\",\"status\":null,\"percentage\":null,"
            "\"exit\":null,\"error\":null,\"lost\":null,\"restart\":null,\"requireRestart\":null,"
            "\"startedAt\":\"2023-11-14T22:13:20Z\",\"endedAt\":null,\"authorization\":null}");
  // The same record goes on with its other members filled in; id, transaction and startedAt keep
  // their values from above.
  j.kind = JobKind::Refresh;
  // An empty package name must come out as null, not as an empty string.
  j.package.clear();
  j.state = JobState::Failed;
  // Status, exit and requireRestart are held as numbers but shown as words: here 10 becomes
  // "update", 2 becomes "failed" and 4 becomes "system".
  j.status = 10;
  // Zero is a known percentage and must be shown as 0; null is kept for one that was never set.
  j.percentage = 0;
  j.exit = 2;
  j.errorCode = 14;
  j.errorText = "dpkg said no";
  j.restartUnit = "x.service";
  j.restartResult = "not done because the update failed";
  j.requireRestart = 4;
  // 22:13:20 plus 1500 ms gives 22:13:21.5Z: a fraction is written without trailing zeros, and a
  // whole second, as in startedAt, without a fraction.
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
  // This finds the first place where the quoted key and its colon stand, at whatever depth, so a
  // key that also occurs in an earlier nested object would be found there.
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  // Skips the key, its two quotes and the colon: for "exit" that is 4 + 3 = 7 characters, which
  // leaves at on the first character of the value.
  at += key.size() + 3;
  std::size_t end = at;
  if (json[at] == '"') {
    // The closing quote is part of the result. The search stops at the first quote, so a string
    // with an escaped quote in it would be cut short there.
    end = json.find('"', at + 1) + 1;
  } else if (json[at] == '{') {
    end = json.find('}', at) + 1;
  } else {
    // Numbers and null end before the next comma or brace, which is left out: from
    // "percentage":0,"exit" comes 0.
    end = json.find_first_of(",}", at);
  }
  return json.substr(at, end - at);
}

// The job an accepted action points to with its Location header.
std::string jobPath(const HttpReply& accepted) {
  // A missing header becomes an empty string, which fails the match below. The check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value, so the caller still gets the
  // string.
  auto location = accepted.header("Location").value_or("");
  EXPECT_TRUE(std::regex_match(location, std::regex("/api/jobs/[0-9a-f]{8}-[0-9]+"))) << location;
  return location;
}

// Polls the job until it has ended; returns its last record.
std::string awaitEnd(const RunningServer& s, const std::string& path,
                     std::chrono::seconds limit = 60s) {
  std::string body;
  // The result is dropped on purpose: after a timeout the caller gets the last record, still
  // queued or running, and its own check of the state fails with that record in hand.
  eventually(
      [&] {
        body = get(s, path).body;
        auto state = member(body, "state");
        // A reply without a state, such as an error text, gives "" and so ends the polling too
        // instead of using up the limit.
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
  // systemd gives a unit a new InvocationID each time it starts, so comparing this value with a
  // later one tells whether the unit was restarted in between.
  std::string invocation = unitProperty("tw-restart-target.service", "InvocationID");
  auto accepted = post(*s, "/api/packages/powertop/update");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.body, "{\"status\":\"update started\"}\n");
  const std::string path = jobPath(accepted);

  // Sets keep the distinct values seen, so their size tells whether the progress moved, however
  // often the job was polled.
  std::set<std::string> percentages, statuses;
  std::string body;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The loop is written out instead of using awaitEnd() because the records seen on the way matter
  // here. It leaves the final record in body for the checks after it.
  while (std::chrono::steady_clock::now() < deadline) {
    body = get(*s, path).body;
    auto state = member(body, "state");
    if (state != "\"queued\"" && state != "\"running\"") break;
    if (state == "\"running\"") {
      percentages.insert(member(body, "percentage"));
      statuses.insert(member(body, "status"));
      EXPECT_EQ(member(body, "endedAt"), "null");
      // The unit to restart is named from the start, but its result stays null as long as the
      // update runs.
      EXPECT_EQ(member(body, "restart"),
                "{\"unit\":\"tw-restart-target.service\",\"result\":null}");
    }
    // Over an update of about 20 s this takes roughly 100 samples, plenty to catch more than one
    // percentage.
    std::this_thread::sleep_for(200ms);
  }
  // A percentage not yet known is the text null, on which std::stoi below would throw.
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
  // The raw value still has its opening quote, so a D-Bus object path begins with a quote and a
  // slash.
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
  // The refresh was accepted after the update, so in a list with the newest first its id stands at
  // the smaller offset.
  EXPECT_LT(all.body.find(refreshId), all.body.find(updateId)) << all.body;
  auto mine = get(*s, "/api/jobs?package=powertop").body;
  EXPECT_NE(mine.find(updateId), std::string::npos);
  EXPECT_EQ(mine.find(refreshId), std::string::npos);
  EXPECT_EQ(get(*s, "/api/jobs?package=bash").body, "[]\n");

  // One more digit keeps the id well formed but names a job that does not exist: a number 1
  // becomes 10.
  auto unknown = get(*s, "/api/jobs/" + updateId + "0");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "job not found\n");
  // The same path without the token: a job that exists is still not shown.
  EXPECT_EQ(httpGet(s->port, path).status, 401);
  ASSERT_EQ(box("backend", {"apt"}), 0);
}

// Each package leads to a different end of the restart: a unit that restarts, one whose start
// fails and one that does not exist. The keys are quoted because TOML allows no plus sign in a
// bare key.
const char* kBoxPackages =
    "[packages]\nmanaged = ['tw-pkg-alpha', 'tw-pkg-beta', 'tw-pkg+plus']\n"
    "[packages.restartServices]\n'tw-pkg-alpha' = 'tw-restart-target.service'\n"
    "'tw-pkg-beta' = 'tw-jobs-broken.service'\n'tw-pkg+plus' = 'tw-jobs-absent.service'\n";

// A file the test writes into the box, removed whatever the test's outcome.
struct RemovedAtEnd {
  std::string path;
  // The result of the removal is ignored, so a test may delete the file itself earlier.
  ~RemovedAtEnd() { std::remove(path.c_str()); }
};

// Reads a version file from the box's file system. When there is none, the error text is dropped
// and the result is empty.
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
  // Set up before the file is written, so that a failed ASSERT further down, which returns at
  // once, still removes the script.
  RemovedAtEnd guard{prerm};
  // The shell's printf turns each \n into a line break, which gives a three-line script that exits
  // with 1. dpkg runs it as a program, hence the chmod.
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
  // The wording is PackageKit's own, so only its form is checked: a numeric code and a text that
  // is not empty.
  EXPECT_TRUE(std::regex_search(error, std::regex("^\\{\"code\":[0-9]+,\"text\":\"[^\"]+")))
      << error;
  EXPECT_EQ(member(body, "restart"),
            "{\"unit\":\"tw-restart-target.service\",\"result\":\"not done because the update "
            "failed\"}");
  EXPECT_NE(member(body, "endedAt"), "null");
  EXPECT_TRUE(installedVersion("tw-pkg-alpha").starts_with("1.0"));
  // An unchanged InvocationID shows that the unit was not started anew.
  EXPECT_EQ(unitProperty("tw-restart-target.service", "InvocationID"), invocation);
  // The guard would remove the script only when the test returns, which is after the reset below;
  // the packages must be reset without it.
  std::remove(prerm.c_str());
  ASSERT_EQ(box("reset-packages"), 0);
}

TEST(JobsBox, TheRestartAfterAnUpdateIsRecordedAsSystemdEndedIt) {
  ASSERT_EQ(box("reset-packages"), 0);
  // A unit whose start fails: its restart job is removed with "failed".
  const std::string root = commandOutput("printf %s \"$BOX_ROOT\"");
  // With an empty root the path below would be the host's own /etc/systemd/system.
  ASSERT_FALSE(root.empty());
  RemovedAtEnd guard{root + "/etc/systemd/system/tw-jobs-broken.service"};
  ASSERT_EQ(std::system(("printf '[Service]\\nType=oneshot\\nExecStart=/bin/false\\n' > " + root +
                         "/etc/systemd/system/tw-jobs-broken.service")
                            .c_str()),
            0);
  // Has the box's systemd read its unit files again, so that it knows the one just written.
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
  // Beta's unit gets a restart job that ends as "failed", hence "failed: failed". For the absent
  // unit the RestartUnit call itself is refused, so systemd's message follows the name of the
  // call. The plus sign travels as %2B in the request path.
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
    // Each job is awaited before the next update is posted, so the three do not overlap.
    auto body = awaitEnd(*s, jobPath(accepted));
    // The job's state tells how the update went: it is finished with success even where the
    // restart failed, which shows only in the restart member.
    EXPECT_EQ(member(body, "state"), "\"finished\"") << body;
    EXPECT_EQ(member(body, "exit"), "\"success\"");
    EXPECT_EQ(member(body, "restart"), c.restart);
  }
  EXPECT_NE(unitProperty("tw-restart-target.service", "InvocationID"), invocation);
  ASSERT_EQ(box("reset-packages"), 0);
}

TEST(JobsBox, ShutdownLogsARunningJobAsLost) {
  // The dummy backend is slow enough that the update is still running when the signal arrives.
  ASSERT_EQ(box("backend", {"dummy"}), 0);
  auto s = serve(kPowertop);
  auto accepted = post(*s, "/api/packages/powertop/update");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const std::string path = jobPath(accepted);
  std::string transaction;
  EXPECT_TRUE(eventually([&] {
    auto body = get(*s, path).body;
    // Taken from the same record as the state, so the transaction is the one the running job had.
    transaction = member(body, "transaction");
    return member(body, "state") == "\"running\"";
  }));
  s->process->signal(SIGTERM);
  // The server must exit normally without waiting for the update, which takes about 20 s.
  EXPECT_EQ(s->process->wait(15s), 0);
  const std::string id = path.substr(std::string("/api/jobs/").size());
  // The transaction still has its JSON quotes, which the substr drops: "/12_abc" with quotes has 9
  // characters, and 7 of them from index 1 give /12_abc.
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
    // Installs the old version with dpkg directly, so this step does not go through PackageKit.
    EXPECT_EQ(box("exec", {"dpkg", "-i", "/srv/pkrepo/tw-pkg-slow_1.0_all.deb"}), 0);
  }
  ~SlowUpdate() {
    // The update must be let go first: while it waits it holds dpkg, which the reset of the
    // packages needs.
    release();
    EXPECT_EQ(box("reset-packages"), 0);
  }
  // Whether the update waits at its gate now.
  static bool held() { return box("exec", {"test", "-p", kGate}) == 0; }
  void release() {
    // The tests call this and the destructor calls it again. A second write to the pipe would find
    // no reader and block, so it happens once.
    if (released) return;
    released = true;
    // The redirection has to happen in a shell inside the box, where the pipe is. Opening the pipe
    // to write lets the reader at the other end go on.
    EXPECT_EQ(box("exec", {"sh", "-c", std::string("echo go > ") + kGate}), 0);
  }

  static constexpr const char* kGate = "/run/tw-pkg-slow.gate";
  bool released = false;
};

// Runs f(i) for i in [0, n) on `threads` threads at once.
template <typename F>
void inParallel(int n, int threads, F f) {
  std::vector<std::thread> workers;
  std::atomic<int> next{0};
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      // The atomic counter hands each index to one thread, and a thread stops at the first index
      // beyond the range. f must not throw, because an exception that leaves a std::thread ends
      // the whole process.
      for (int i = next++; i < n; i = next++) f(i);
    });
  // The workers use next and f by reference, so they must all be done before this returns.
  for (auto& w : workers) w.join();
}

// Refreshes asked for while PackageKit is busy with a long update all join
// one refresh job, and every job is watched over one bus connection: the
// bus daemon's connections for the user are never used up.
TEST(JobsBox, RefreshesBehindASlowUpdateJoinOneJobAndShareOneConnection) {
  // Declared first and so destroyed last: the server and the monitor are gone before the packages
  // are reset.
  SlowUpdate slow;
  auto s = serve("[packages]\nmanaged = ['tw-pkg-slow']\n");
  // Started before the first request, so that no call is missed in the count.
  BusMonitor refreshes(
      "type='method_call',interface='org.freedesktop.PackageKit.Transaction',"
      "member='RefreshCache'");
  auto accepted = post(*s, "/api/packages/tw-pkg-slow/update");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const std::string updatePath = jobPath(accepted);
  // The refreshes are sent only once the update holds the queue; before that, an early one might
  // run and end, and a later one would then start a second job.
  ASSERT_TRUE(eventually(&SlowUpdate::held, 60s)) << get(*s, updatePath).body;

  constexpr int kRefreshes = 300;
  // Sized in advance so that each call of the lambda writes its own element and no lock is needed.
  std::vector<HttpReply> replies(kRefreshes);
  inParallel(kRefreshes, 30, [&](int i) {
    try {
      replies[i] = post(*s, "/api/packages/refresh");
    } catch (const std::exception& e) {
      // The exception is kept as the body, because it must not leave the thread, and shows up in
      // the checks below.
      replies[i].body = e.what();
    }
  });
  std::map<std::string, int> locations;
  int accepted202 = 0;
  for (const auto& r : replies) {
    if (r.status == 202 && r.body == "{\"status\":\"refresh started\"}\n") ++accepted202;
    // A reply without a Location is counted under its status and body, so a failure becomes a key
    // of its own and breaks the check for a single entry.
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
  // PackageKit has not begun the refresh, since the update ahead of it still holds the queue.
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
  // One thread for each request, so that they overlap as much as possible.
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
  // member() finds the first id in the list, which is the newest job: a second job made by the
  // last request would show here.
  EXPECT_EQ(member(get(*s, "/api/jobs?package=tw-pkg-slow").body, "id"),
            "\"" + path.substr(std::string("/api/jobs/").size()) + "\"");
  // Two records in the list would be joined by this text. Within one record a nested object is
  // followed by a comma and a quote, so it cannot match there.
  EXPECT_EQ(get(*s, "/api/jobs").body.find("},{"), std::string::npos) << "more than one job";

  slow.release();
  auto body = awaitEnd(*s, path);
  EXPECT_EQ(member(body, "state"), "\"finished\"") << body;
  EXPECT_EQ(member(body, "restart"),
            "{\"unit\":\"tw-restart-target.service\",\"result\":\"restarted\"}");
  // Nine requests were accepted in all, the eight at once and the one asked again, yet PackageKit
  // got one call and systemd one restart.
  EXPECT_EQ(updates.count(), 1);
  EXPECT_EQ(restarts.count(), 1);
  EXPECT_NE(unitProperty("tw-restart-target.service", "InvocationID"), invocation);
  // Besides having been restarted, the unit must still be up. The value comes with the line break
  // of the command's output.
  EXPECT_EQ(unitProperty("tw-restart-target.service", "ActiveState"), "active\n");
}

}  // namespace
}  // namespace tarnwick::testing
