// The endpoints end to end: the built binary against the real systemd, journal
// and PackageKit of the system under test.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include "support/box.hpp"
#include "support/bus_monitor.hpp"
#include "support/process.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kToken = "endpoint-test-token";
// Built from kToken during static initialization, which runs in the order of definition within a
// file, so kToken has to stay above it.
const Headers kAuth = {{"Authorization", "Bearer " + kToken}};

// Each call starts a server of its own with `toml` as its configuration; the caller keeps the
// pointer for as long as it sends requests.
std::unique_ptr<RunningServer> serve(const std::string& toml, ServerProcess::Options options = {}) {
  boxName();
  return startServer(kToken, toml, std::move(options));
}

// The target is passed on as given, so a caller that wants a percent escape writes it out.
HttpReply get(const RunningServer& s, const std::string& target) {
  return httpGet(s.port, target, kAuth);
}

// No body is set: the actions take what they need from the path.
HttpReply post(const RunningServer& s, const std::string& target) {
  HttpRequest r;
  r.method = "POST";
  r.target = target;
  r.headers = kAuth;
  return httpRequest(s.port, r);
}

// Writes one record of the services list by hand, in the key order the endpoint uses. Nothing is
// escaped, so it suits only values without quotes or backslashes.
std::string unitJson(const std::string& name, const std::string& active, const std::string& sub,
                     const std::string& load) {
  return "{\"name\":\"" + name + "\",\"activeState\":\"" + active + "\",\"subState\":\"" + sub +
         "\",\"loadState\":\"" + load + "\"}";
}

// Compares the whole body, so the order, the separators and the final line feed are pinned too. A
// unit configured twice is listed twice.
TEST(ServiceEndpointsBox, ListShowsRealStatesInConfigurationOrder) {
  auto s = serve(
      "[services]\nmanaged = ['tw-active.service', 'tw-inactive.service', 'tw-failing.service', "
      "'tw-nofile.service', 'bad/name.service', 'tw-active.service']\n");
  auto r = get(*s, "/api/services");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // There are two kinds of "not-found" here: a valid name without a unit still gets the states
  // inactive and dead from systemd, while a name with a slash, which no unit can have, comes back
  // with empty states.
  EXPECT_EQ(r.body, "[" + unitJson("tw-active.service", "active", "running", "loaded") + "," +
                        unitJson("tw-inactive.service", "inactive", "dead", "loaded") + "," +
                        unitJson("tw-failing.service", "failed", "failed", "loaded") + "," +
                        unitJson("tw-nofile.service", "inactive", "dead", "not-found") + "," +
                        unitJson("bad/name.service", "", "", "not-found") + "," +
                        unitJson("tw-active.service", "active", "running", "loaded") + "]\n");
}

TEST(ServiceEndpointsBox, EmptyListsAndAnUnreachableBus) {
  auto empty = serve("");
  // A list with nothing configured is an empty array, not null and not an error.
  EXPECT_EQ(get(*empty, "/api/services").body, "[]\n");
  EXPECT_EQ(get(*empty, "/api/timers").body, "[]\n");

  ServerProcess::Options nowhere;
  // Points the server at a bus socket that does not exist, so connecting fails while the real bus
  // keeps running for the other tests.
  nowhere.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  auto down = serve(
      "[packages]\nmanaged = ['tw-pkg-alpha']\n[services]\nmanaged = ['tw-active.service']\n"
      "[timers]\nmanaged = ['tw-calendar.timer']\n",
      nowhere);
  auto list = get(*down, "/api/services");
  EXPECT_EQ(list.status, 503);
  // rfind with position 0 is a prefix test. Only the fixed start of the message is compared; the
  // system's reason that follows is left open.
  EXPECT_EQ(list.body.rfind("systemd unavailable: connect system bus: ", 0), 0u) << list.body;
  EXPECT_EQ(get(*down, "/api/timers").status, 503);
  // Checks come before the bus: an unmanaged name is refused even now.
  auto unmanaged = post(*down, "/api/services/ssh.service/start");
  EXPECT_EQ(unmanaged.status, 400);
  EXPECT_EQ(unmanaged.body, "service not managed\n");
  auto pk = get(*down, "/api/packages");
  EXPECT_EQ(pk.status, 503);
  EXPECT_EQ(pk.body.rfind("packagekit unavailable: connect system bus: ", 0), 0u) << pk.body;
  // The summary never fails: what cannot be read is left out.
  auto status = get(*down, "/api/status");
  EXPECT_EQ(status.status, 200);
  // The managed package is still listed from the configuration, with no update known. Services and
  // timers become empty arrays although one of each is configured.
  EXPECT_EQ(status.body,
            "{\"packages\":[{\"name\":\"tw-pkg-alpha\",\"hasUpdate\":false}],\"services\":[],"
            "\"timers\":[]}\n");

  // With nothing managed the three keys are still there, each with an empty array.
  auto none = serve("", nowhere);
  EXPECT_EQ(get(*none, "/api/status").body, "{\"packages\":[],\"services\":[],\"timers\":[]}\n");
}

TEST(ServiceEndpointsBox, ActionsChangeRealUnits) {
  auto s = serve(
      "[services]\nmanaged = ['tw-echo@one.service', 'tw-slow.service', 'tw-nofile.service']\n"
      "[timers]\nmanaged = ['tw-idle.timer']\n");
  // Reads a unit's state through the server's own list. The "?" for a name that is not found
  // equals neither "active" nor "inactive", so a wait for one of those goes on.
  auto stateOf = [&](const std::string& name) {
    auto body = get(*s, "/api/services").body;
    std::smatch m;
    // Puts a backslash before each dot and at sign ("$&" is the matched character), so
    // "tw-slow.service" becomes "tw-slow\.service" and its dot matches nothing but a dot.
    std::regex re("\\{\"name\":\"" + std::regex_replace(name, std::regex("[.@]"), "\\$&") +
                  "\",\"activeState\":\"([a-z-]*)\"");
    return std::regex_search(body, m, re) ? m[1].str() : "?";
  };

  // The at sign sent encoded reaches the handler decoded.
  auto stop = post(*s, "/api/services/tw-echo%40one.service/stop");
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(stop.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(stop.body, "{\"status\":\"stop sent\"}\n");
  EXPECT_TRUE(eventually([&] { return stateOf("tw-echo@one.service") == "inactive"; }));
  auto start = post(*s, "/api/services/tw-echo@one.service/start");
  EXPECT_EQ(start.body, "{\"status\":\"start sent\"}\n");
  EXPECT_TRUE(eventually([&] { return stateOf("tw-echo@one.service") == "active"; }));
  // systemd gives a unit a new InvocationID at each start, so a changed one proves a restart,
  // which "active" before and after would not. It is read once the start above has taken effect,
  // or that start's own id could pass for the restart's.
  std::string before = unitProperty("tw-echo@one.service", "InvocationID");
  EXPECT_EQ(post(*s, "/api/services/tw-echo@one.service/restart").body,
            "{\"status\":\"restart sent\"}\n");
  EXPECT_TRUE(
      eventually([&] { return unitProperty("tw-echo@one.service", "InvocationID") != before; }));

  // The reply goes out once the job is queued, not when the unit is up.
  auto slow = post(*s, "/api/services/tw-slow.service/start");
  EXPECT_EQ(slow.status, 202);
  // Read at once, without eventually: had the handler waited for the job, the unit would no longer
  // be activating.
  EXPECT_EQ(stateOf("tw-slow.service"), "activating");
  // A stop is accepted while the start is still under way.
  EXPECT_EQ(post(*s, "/api/services/tw-slow.service/stop").status, 202);
  // Its start command killed by the stop leaves it failed: put it back as the
  // other tests expect it.
  EXPECT_TRUE(eventually([&] { return stateOf("tw-slow.service") != "activating"; }));
  // Has to follow the wait above: reset any earlier, the unit could still turn failed afterwards.
  box("exec", {"systemctl", "reset-failed", "tw-slow.service"});

  // The name is managed, so it passes the server's own check and the refusal comes from systemd,
  // as a 500 rather than a 400.
  auto refused = post(*s, "/api/services/tw-nofile.service/start");
  EXPECT_EQ(refused.status, 500);
  // The message is a chain: the action and unit, the D-Bus method and unit, then systemd's own
  // text.
  EXPECT_EQ(
      refused.body,
      "start tw-nofile.service: StartUnit tw-nofile.service: Unit tw-nofile.service not found.\n");

  struct Case {
    std::string target;
    std::string body;
  };
  // Names are compared exactly and per kind: the first differs in case, the second lacks its
  // suffix, the next two are managed but as the other kind, and the last is not configured at all.
  const Case refusedNames[] = {
      {"/api/services/TW-echo@one.service/start", "service not managed\n"},
      {"/api/services/tw-echo@one/stop", "service not managed\n"},
      {"/api/services/tw-idle.timer/start", "service not managed\n"},
      {"/api/timers/tw-echo@one.service/start", "timer not managed\n"},
      {"/api/services/ssh.service/logs", "service not managed\n"},
  };
  for (const auto& c : refusedNames) {
    // Logs are read with GET, while the actions need POST.
    auto r = c.target.ends_with("/logs") ? get(*s, c.target) : post(*s, c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }

  // Only the replies are checked here. The stop goes last, so the timer is not left started.
  EXPECT_EQ(post(*s, "/api/timers/tw-idle.timer/start").body, "{\"status\":\"start sent\"}\n");
  EXPECT_EQ(post(*s, "/api/timers/tw-idle.timer/stop").body, "{\"status\":\"stop sent\"}\n");
}

// The times cannot be known beforehand, so the body is matched as a whole against a pattern and
// the two times are then compared with each other.
TEST(TimerEndpointsBox, ListShowsRealTimes) {
  auto s = serve("[timers]\nmanaged = ['tw-calendar.timer', 'bad/x.timer']\n");
  auto r = get(*s, "/api/timers");
  ASSERT_EQ(r.status, 200);
  // Sixteen digits without a leading zero are what microseconds since the epoch have today;
  // seconds would have ten, and an unset time is 0. A timer record has no loadState, so
  // "not-found" stands in activeState.
  std::regex calendar(
      "\\[\\{\"name\":\"tw-calendar\\.timer\",\"activeState\":\"active\","
      "\"subState\":\"(?:waiting|running)\","
      "\"nextElapseUSecRealtime\":([1-9][0-9]{15}),\"lastTriggerUSec\":([1-9][0-9]{15})\\},"
      "\\{\"name\":\"bad/x\\.timer\",\"activeState\":\"not-found\",\"subState\":\"\","
      "\"nextElapseUSecRealtime\":0,\"lastTriggerUSec\":0\\}\\]\n");
  // "running" while the service it starts every two seconds has not exited.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.body, m, calendar)) << r.body;
  // Group 1 is the next run and group 2 the last one, so swapped fields would fail here.
  EXPECT_GT(std::stoull(m[1]), std::stoull(m[2]));
}

// Relies on what tw-logger.service has written to the journal: lines numbered up to 150 as the
// newest entries, and a set of odd entries before them.
TEST(ServiceEndpointsBox, JournalLines) {
  auto s = serve("[services]\nmanaged = ['tw-logger.service', 'tw-inactive.service']\n");
  auto last3 = get(*s, "/api/services/tw-logger.service/logs?lines=3");
  ASSERT_EQ(last3.status, 200);
  EXPECT_EQ(last3.header("Content-Type"), "application/json");
  // Three lines means the newest three, given oldest first. The last timestamp is checked in full:
  // date, "T", time, up to six decimals, then "Z" or a numeric offset.
  std::regex three(
      "\\[\\{\"timestamp\":\"[^\"]+\",\"priority\":6,\"message\":\"line 148\"\\},"
      "\\{\"timestamp\":\"[^\"]+\",\"priority\":6,\"message\":\"line 149\"\\},"
      "\\{\"timestamp\":\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,6})?(Z|[+-]\\d\\d:"
      "\\d\\d))\","
      "\"priority\":6,\"message\":\"line 150\"\\}\\]\n");
  EXPECT_TRUE(std::regex_match(last3.body, three)) << last3.body;

  // 166 leaves room for 16 entries besides the 150 numbered lines, so the odd ones written earlier
  // are in the reply.
  auto all = get(*s, "/api/services/tw-logger.service/logs?lines=166").body;
  // Each syslog priority from 0 to 7 has to arrive as its own number.
  for (int p = 0; p <= 7; ++p)
    EXPECT_NE(all.find("\"priority\":" + std::to_string(p) + ",\"message\":\"priority " +
                       std::to_string(p) + "\""),
              std::string::npos)
        << p;
  EXPECT_NE(all.find("\"priority\":5,\"message\":\"multi-line\\nsecond line\\nthird line\""),
            std::string::npos);
  // Bytes that are not UTF-8 become U+FFFD. The doubled backslash looks for the escape as six
  // characters of JSON text, not for the character itself.
  EXPECT_NE(all.find("\"message\":\"invalid \\ufffd byte\""), std::string::npos);
  // Decoding goes on right after the bad byte, so the "(" behind it is kept.
  EXPECT_NE(all.find("\"message\":\"invalid \\ufffd( pair\""), std::string::npos);
  // An entry whose priority is missing or not a number is shown as 6, the informational level.
  EXPECT_NE(all.find("\"priority\":6,\"message\":\"no priority field\""), std::string::npos);
  EXPECT_NE(all.find("\"priority\":6,\"message\":\"non-numeric priority\""), std::string::npos);
  // An entry with an empty message is still listed.
  EXPECT_NE(all.find("\"priority\":6,\"message\":\"\""), std::string::npos);
  // Oldest first.
  EXPECT_LT(all.find("priority 0"), all.find("line 1\""));
  // What systemd itself logs about the unit, such as "Started", must not be mixed with the
  // service's own output.
  EXPECT_EQ(all.find("Started"), std::string::npos);

  // Counts records by their timestamp key. A quote inside a message is escaped in JSON, so no
  // message text can add to the count.
  auto countOf = [&](const std::string& query) {
    auto body = get(*s, "/api/services/tw-logger.service/logs" + query).body;
    size_t n = 0;
    for (size_t at = body.find("\"timestamp\""); at != std::string::npos;
         at = body.find("\"timestamp\"", at + 1))
      ++n;
    return n;
  };
  // Without a usable number the default of 100 applies, and zero counts as unusable. The test can
  // tell because the unit has more than 100 entries.
  EXPECT_EQ(countOf(""), 100u);
  EXPECT_EQ(countOf("?lines=0"), 100u);
  EXPECT_EQ(countOf("?lines=abc"), 100u);
  // The plus sign is sent as %2B, since a bare "+" in a query commonly stands for a space. A sign
  // and leading zeros are both accepted.
  EXPECT_EQ(countOf("?lines=%2B7"), 7u);
  EXPECT_EQ(countOf("?lines=007"), 7u);
  EXPECT_EQ(countOf("?lines=1"), 1u);

  // A managed unit without entries gives an empty array and 200, not an error.
  auto none = get(*s, "/api/services/tw-inactive.service/logs");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
}

// Two packages name the same unit to restart, but only tw-pkg-alpha has an update, so a restart in
// these tests comes from it. The text ends in a line feed so that further tables can be appended.
const char* kPackages =
    "[packages]\nmanaged = ['tw-pkg-alpha', 'tw-pkg-beta', 'tw-pkg-gamma', 'tw-pkg+plus']\n"
    "[packages.restartServices]\ntw-pkg-alpha = 'tw-restart-target.service'\n"
    "tw-pkg-gamma = 'tw-restart-target.service'\n";

// The exact list after reset-packages, in the order of kPackages. A package without an update has
// no newVersion key, while installedVersion and security are there for each.
const std::string kAllUpdates =
    "[{\"name\":\"tw-pkg-alpha\",\"hasUpdate\":true,\"newVersion\":\"2.0\","
    "\"installedVersion\":\"1.0\",\"security\":false},"
    "{\"name\":\"tw-pkg-beta\",\"hasUpdate\":true,\"newVersion\":\"1.1\","
    "\"installedVersion\":\"1.0\",\"security\":false},"
    "{\"name\":\"tw-pkg-gamma\",\"hasUpdate\":false,\"installedVersion\":\"1.0\","
    "\"security\":false},"
    "{\"name\":\"tw-pkg+plus\",\"hasUpdate\":true,\"newVersion\":\"1.5\","
    "\"installedVersion\":\"1.0\",\"security\":false}]\n";
// The same packages in the summary, whose records keep their first shape.
const std::string kSummaryPackages =
    "[{\"name\":\"tw-pkg-alpha\",\"hasUpdate\":true,\"newVersion\":\"2.0\"},"
    "{\"name\":\"tw-pkg-beta\",\"hasUpdate\":true,\"newVersion\":\"1.1\"},"
    "{\"name\":\"tw-pkg-gamma\",\"hasUpdate\":false},"
    "{\"name\":\"tw-pkg+plus\",\"hasUpdate\":true,\"newVersion\":\"1.5\"}]";

// Reads the version from a file in the box, not from the server, so it checks the server's claim
// independently. A missing file gives no output, and callers compare with starts_with, so a
// trailing line feed does no harm.
std::string installedVersion(const std::string& package) {
  return commandOutput("cat \"$BOX_ROOT/usr/share/tarnwick-box/" + package +
                       ".version\" 2>/dev/null");
}

// Follows an update from the request to its last effect: the reply, the new version on disk, the
// restart of the configured unit, and a list that no longer offers the update.
TEST(PackageEndpointsBox, ListUpdateAndRestartAfterTheUpdate) {
  // The tests share one box, so the package versions are put back before the first comparison with
  // kAllUpdates.
  ASSERT_EQ(box("reset-packages"), 0);
  auto s = serve(kPackages);
  auto list = get(*s, "/api/packages");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body, kAllUpdates);

  // Managed but up to date is a conflict, 409; a package that is not managed is a bad request,
  // 400.
  auto gamma = post(*s, "/api/packages/tw-pkg-gamma/update");
  EXPECT_EQ(gamma.status, 409);
  EXPECT_EQ(gamma.body, "no update available for tw-pkg-gamma\n");
  auto unmanaged = post(*s, "/api/packages/bash/update");
  EXPECT_EQ(unmanaged.status, 400);
  EXPECT_EQ(unmanaged.body, "package not managed\n");

  // Taken before the update is asked for, since the restart may follow at any moment after it.
  std::string invocation = unitProperty("tw-restart-target.service", "InvocationID");
  // With an empty id, a first start of the unit would look like a restart.
  ASSERT_FALSE(invocation.empty());
  auto update = post(*s, "/api/packages/tw-pkg-alpha/update");
  EXPECT_EQ(update.status, 202);
  EXPECT_EQ(update.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(update.body, "{\"status\":\"update started\"}\n");
  // The 202 only says that the update has begun, so the version is polled for, and after it the
  // restart.
  EXPECT_TRUE(eventually([&] { return installedVersion("tw-pkg-alpha").starts_with("2.0"); }));
  EXPECT_TRUE(eventually(
      [&] { return unitProperty("tw-restart-target.service", "InvocationID") != invocation; }));
  // Once the transaction finished the list is asked for afresh.
  EXPECT_TRUE(eventually([&] {
    return get(*s, "/api/packages").body.find("tw-pkg-alpha\",\"hasUpdate\":false") !=
           std::string::npos;
  }));

  // "+" in a name, sent percent-encoded.
  auto plus = post(*s, "/api/packages/tw-pkg%2Bplus/update");
  EXPECT_EQ(plus.status, 202) << plus.body;
  EXPECT_TRUE(eventually([&] { return installedVersion("tw-pkg+plus").starts_with("1.5"); }));

  auto refresh = post(*s, "/api/packages/refresh");
  EXPECT_EQ(refresh.status, 202);
  EXPECT_EQ(refresh.body, "{\"status\":\"refresh started\"}\n");
  // The updates above really changed the box; later tests expect the old versions.
  ASSERT_EQ(box("reset-packages"), 0);
}

// tw-pkg-sec is in the box's repository but not installed; its update comes
// from a suite that apt's backend counts as a security one.
TEST(PackageEndpointsBox, InstalledVersionsAndSecurityUpdates) {
  ASSERT_EQ(box("reset-packages"), 0);
  // Held for its destructor, which also runs when an ASSERT leaves the test early. Declared before
  // the server, it is destroyed after it.
  PackagesResetAtEnd restore;
  auto s = serve(
      "[packages]\nmanaged = ['tw-pkg-sec', 'tw-pkg-alpha', 'tw-pkg-gamma', 'tw-pkg-nosuch']\n");
  // The end of both expected lists: only the record of tw-pkg-sec changes during the test.
  const std::string others =
      "{\"name\":\"tw-pkg-alpha\",\"hasUpdate\":true,\"newVersion\":\"2.0\","
      "\"installedVersion\":\"1.0\",\"security\":false},"
      "{\"name\":\"tw-pkg-gamma\",\"hasUpdate\":false,\"installedVersion\":\"1.0\","
      "\"security\":false},"
      "{\"name\":\"tw-pkg-nosuch\",\"hasUpdate\":false,\"installedVersion\":null,"
      "\"security\":false}]\n";
  auto absent = get(*s, "/api/packages");
  ASSERT_EQ(absent.status, 200) << absent.body;
  // A package that is known but not installed looks just like tw-pkg-nosuch: no update, and null
  // as its installed version.
  EXPECT_EQ(absent.body,
            "[{\"name\":\"tw-pkg-sec\",\"hasUpdate\":false,\"installedVersion\":null,"
            "\"security\":false}," +
                others);

  // Installs the old version directly, without the server, so that the 1.1 in the repository
  // becomes an update the server has to find out about.
  ASSERT_EQ(box("exec", {"dpkg", "-i", "/srv/pkrepo/tw-pkg-sec_1.0_all.deb"}), 0);
  // A forced summary gets the list of a fetch begun a moment before; later
  // ones ask PackageKit afresh.
  HttpReply summary;
  // The lambda stores each reply in `summary`, so the one that ended the wait can be compared in
  // full below.
  EXPECT_TRUE(eventually([&] {
    summary = get(*s, "/api/status?forceRefresh=true");
    return summary.body.find("\"tw-pkg-sec\",\"hasUpdate\":true") != std::string::npos;
  }));
  ASSERT_EQ(summary.status, 200);
  // The summary's records keep their shape.
  EXPECT_EQ(summary.body,
            "{\"packages\":[{\"name\":\"tw-pkg-sec\",\"hasUpdate\":true,\"newVersion\":\"1.1\"},"
            "{\"name\":\"tw-pkg-alpha\",\"hasUpdate\":true,\"newVersion\":\"2.0\"},"
            "{\"name\":\"tw-pkg-gamma\",\"hasUpdate\":false},"
            "{\"name\":\"tw-pkg-nosuch\",\"hasUpdate\":false}],\"services\":[],\"timers\":[]}\n");
  auto installed = get(*s, "/api/packages");
  ASSERT_EQ(installed.status, 200) << installed.body;
  // The security mark appears in this list only; the summary above has the same update without it.
  EXPECT_EQ(installed.body,
            "[{\"name\":\"tw-pkg-sec\",\"hasUpdate\":true,\"newVersion\":\"1.1\","
            "\"installedVersion\":\"1.0\",\"security\":true}," +
                others);
}

// Swaps PackageKit's backend for one that refuses requests, which shows where an answer came from:
// version 2.0 can then only come from the cache.
TEST(PackageEndpointsBox, CacheAnswersWhileFreshAndForceRefreshEmptiesIt) {
  ASSERT_EQ(box("reset-packages"), 0);
  auto s = serve(kPackages);
  ASSERT_EQ(get(*s, "/api/packages").body, kAllUpdates);
  // With PackageKit refusing everything, a fresh cache still answers.
  ASSERT_EQ(box("backend", {"test_nop"}), 0);
  EXPECT_EQ(get(*s, "/api/packages").body, kAllUpdates);
  // Only the exact value "true" forces a refresh. "TRUE" and "1" are answered from the cache, or
  // the updates would be gone.
  EXPECT_NE(get(*s, "/api/status?forceRefresh=TRUE").body.find("\"newVersion\":\"2.0\""),
            std::string::npos);
  EXPECT_NE(get(*s, "/api/status?forceRefresh=1").body.find("\"newVersion\":\"2.0\""),
            std::string::npos);
  // Forced: once past the list fetched a moment ago, PackageKit is asked
  // afresh, and the cache is emptied.
  HttpReply forced;
  EXPECT_TRUE(eventually([&] {
    forced = get(*s, "/api/status?forceRefresh=true");
    return forced.body.find("\"hasUpdate\":true") == std::string::npos;
  })) << forced.body;
  EXPECT_EQ(forced.status, 200);
  // The cache is now empty, so the failure shows. It is a 500 and not a 503 because PackageKit can
  // be reached but fails the request; the summary hid the same failure behind a 200.
  auto failing = get(*s, "/api/packages");
  EXPECT_EQ(failing.status, 500);
  EXPECT_EQ(failing.body.rfind("get updates: ", 0), 0u) << failing.body;
  ASSERT_EQ(box("backend", {"apt"}), 0);
  // The failure was not cached: the first request after the backend is back gets the full list.
  EXPECT_EQ(get(*s, "/api/packages").body, kAllUpdates);
}

// However many clients force a summary, PackageKit is asked for the list
// once, and again only a while after.
TEST(PackageEndpointsBox, ForcedSummariesShareTheirFetches) {
  ASSERT_EQ(box("reset-packages"), 0);
  auto s = serve(kPackages);
  // Counts the GetUpdates calls seen on the bus. It has to exist before the first client starts,
  // or early calls would be missed.
  BusMonitor lists(
      "type='method_call',interface='org.freedesktop.PackageKit.Transaction',"
      "member='GetUpdates'");
  constexpr int kSummaries = 300;
  std::atomic<int> withUpdates{0};
  std::atomic<int> next{0};
  const auto begun = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < 30; ++t)
    clients.emplace_back([&] {
      // The threads draw numbers from one shared counter until it reaches 300, so exactly 300
      // requests are made however they are spread over the 30 threads.
      for (int i = next++; i < kSummaries; i = next++) {
        // An exception that left the thread's function would end the whole test program. A failed
        // request is just not counted, and the comparison of withUpdates reports it.
        try {
          auto r = get(*s, "/api/status?forceRefresh=true");
          if (r.status == 200 && r.body.rfind("{\"packages\":" + kSummaryPackages, 0) == 0)
            ++withUpdates;
        } catch (const std::exception&) {
        }
      }
    });
  // The threads use the locals by reference, so they have to end before the counts are read and
  // the test returns.
  for (auto& c : clients) c.join();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(withUpdates, kSummaries);
  // One fetch, and one more for every 5 s the summaries took.
  const int allowed = 2 + static_cast<int>(took / 5s);
  // Without a lower bound, a monitor that saw nothing would pass the upper one.
  EXPECT_GE(lists.count(), 1);
  EXPECT_LE(lists.count(), allowed)
      << "summaries took " << std::chrono::duration<double>(took).count() << " s";
}

TEST(PackageEndpointsBox, RestartWaitsForTheUpdateToFinish) {
  // The dummy backend takes about 20 s over an update: long enough to see
  // that the unit is not restarted while PackageKit is still at work.
  ASSERT_EQ(box("backend", {"dummy"}), 0);
  auto s = serve(
      "[packages]\nmanaged = ['powertop']\n[packages.restartServices]\npowertop = "
      "'tw-restart-target.service'\n");
  auto list = get(*s, "/api/packages");
  // Stops here if the dummy backend offers no update: the request below would be refused and there
  // would be nothing to watch.
  ASSERT_NE(list.body.find("\"name\":\"powertop\",\"hasUpdate\":true"), std::string::npos)
      << list.body;
  std::string invocation = unitProperty("tw-restart-target.service", "InvocationID");
  auto accepted = post(*s, "/api/packages/powertop/update");
  EXPECT_EQ(accepted.status, 202);
  // Not restarted as long as the job says PackageKit is at work.
  const std::string job = accepted.header("Location").value_or("/api/jobs/none");
  // Counts the polls that found PackageKit still at work. If the job could not be read, the loop
  // would end on its first pass, and the check for more than zero would fail.
  int seenAtWork = 0;
  // Bounds the loop should the job never get an exit; 90 s is well above the update's usual time.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  for (std::string body; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    // The unit is read first: a job that still has no exit after it was read
    // was at work in PackageKit when it was read. Once the transaction has an
    // exit, the restart may already be under way while the job still runs.
    const std::string seen = unitProperty("tw-restart-target.service", "InvocationID");
    body = get(*s, job).body;
    if (body.find("\"exit\":null") == std::string::npos) break;
    ++seenAtWork;
    EXPECT_EQ(seen, invocation) << body;
  }
  EXPECT_GT(seenAtWork, 0);
  // Now the restart has to come, with 60 s allowed for it.
  EXPECT_TRUE(eventually(
      [&] { return unitProperty("tw-restart-target.service", "InvocationID") != invocation; },
      60s));
  // The backend is shared by the tests, and the others expect apt.
  ASSERT_EQ(box("backend", {"apt"}), 0);
}

// Puts the three kinds into one summary, each with an entry that has real data; services and
// timers also have a name that cannot exist.
TEST(StatusEndpointBox, SummaryOfEverything) {
  ASSERT_EQ(box("reset-packages"), 0);
  // The std::string is needed because two character pointers cannot be added.
  auto s = serve(std::string(kPackages) +
                 "[services]\nmanaged = ['tw-active.service', 'bad/name.service']\n"
                 "[timers]\nmanaged = ['tw-calendar.timer', 'bad/x.timer']\n");
  auto r = get(*s, "/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Compared only up to the calendar timer's name, since its times change from run to run; the
  // fixed end of the body is searched for separately.
  EXPECT_EQ(r.body.rfind("{\"packages\":" + kSummaryPackages + ",\"services\":[" +
                             unitJson("tw-active.service", "active", "running", "loaded") + "," +
                             unitJson("bad/name.service", "", "", "not-found") +
                             "],\"timers\":[{\"name\":\"tw-calendar.timer\"",
                         0),
            0u)
      << r.body;
  EXPECT_NE(r.body.find("{\"name\":\"bad/x.timer\",\"activeState\":\"not-found\",\"subState\":\"\","
                        "\"nextElapseUSecRealtime\":0,\"lastTriggerUSec\":0}]}\n"),
            std::string::npos);
  // Calls httpGet directly, so no Authorization header is sent and the summary has to be refused.
  EXPECT_EQ(httpGet(s->port, "/api/status").status, 401);
}

}  // namespace
}  // namespace tarnwick::testing
