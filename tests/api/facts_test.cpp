// The routes that explain a unit and the host, end to end: the built binary
// against the real systemd, journal and hostnamed of the system under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "support/box.hpp"
#include "support/process.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "facts-test-token";

HttpReply get(const RunningServer& s, const std::string& target) {
  return httpGet(s.port, target, {{"Authorization", "Bearer " + kToken}});
}

std::unique_ptr<RunningServer> serve(const std::string& toml, ServerProcess::Options options = {}) {
  boxName();
  return startServer(kToken, toml, std::move(options));
}

// The box's own root, as the host sees it.
std::string boxRoot() {
  const char* root = std::getenv("BOX_ROOT");
  return root ? root : "";
}

// A service that writes a line and exits with status 3, started once and left
// failed: a real failure with an exit status of its own.
const std::string kFailing = "tw-facts-exit3.service";

void startFailingUnit() {
  {
    std::ofstream unit(boxRoot() + "/etc/systemd/system/" + kFailing);
    unit << "[Unit]\nDescription=Tarnwick test: exits with status 3\n"
            "[Service]\nType=simple\nExecStart=/bin/sh -c 'echo about to fail; exit 3'\n";
  }
  ASSERT_EQ(box("exec", {"systemctl", "daemon-reload"}), 0);
  box("exec", {"systemctl", "start", kFailing});
  for (int i = 0; i < 100; ++i) {
    if (box("exec", {"systemctl", "is-failed", "--quiet", kFailing}) == 0) return;
    std::this_thread::sleep_for(50ms);
  }
  FAIL() << kFailing << " did not fail";
}

// The number member `key` of a flat JSON object, or -1 when absent.
long long member(const std::string& body, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + key + "\":(-?\\d+)"))) return -1;
  return std::stoll(m[1]);
}

TEST(UnitDetailsBox, FailedServiceShowsItsExitStatus) {
  startFailingUnit();
  auto s = serve("[services]\nmanaged = ['" + kFailing +
                 "', 'tw-active.service', 'tw-nofile.service', 'bad/name.service']\n");
  auto r = get(*s, "/api/services/" + kFailing + "/details");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  std::regex failed(
      "\\{\"name\":\"tw-facts-exit3.service\",\"description\":\"Tarnwick test: exits with status "
      "3\",\"activeState\":\"failed\",\"subState\":\"failed\",\"loadState\":\"loaded\","
      "\"unitFileState\":\"static\",\"activeEnterTimestamp\":[1-9]\\d*,"
      "\"inactiveEnterTimestamp\":[1-9]\\d*,\"stateChangeTimestamp\":[1-9]\\d*,"
      "\"result\":\"exit-code\",\"execMainCode\":1,\"execMainStatus\":3,\"nRestarts\":0\\}\n");
  // A unit that is not running has no memory to report: the member is left out.
  EXPECT_TRUE(std::regex_match(r.body, failed)) << r.body;
  EXPECT_EQ(member(r.body, "stateChangeTimestamp"), member(r.body, "inactiveEnterTimestamp"));

  auto active = get(*s, "/api/services/tw-active.service/details").body;
  EXPECT_NE(active.find("\"activeState\":\"active\",\"subState\":\"running\""), std::string::npos)
      << active;
  EXPECT_GT(member(active, "activeEnterTimestamp"), 0);
  EXPECT_EQ(member(active, "stateChangeTimestamp"), member(active, "activeEnterTimestamp"));
  EXPECT_NE(active.find("\"result\":\"success\""), std::string::npos);

  // No unit file: systemd's own answer. A name systemd refuses: the
  // placeholder, as in the list.
  auto nofile = get(*s, "/api/services/tw-nofile.service/details").body;
  EXPECT_NE(nofile.find("\"loadState\":\"not-found\""), std::string::npos) << nofile;
  EXPECT_EQ(get(*s, "/api/services/bad%2Fname.service/details").body,
            "{\"name\":\"bad/name.service\",\"description\":\"\",\"activeState\":\"\","
            "\"subState\":\"\",\"loadState\":\"not-found\",\"unitFileState\":\"\","
            "\"activeEnterTimestamp\":0,\"inactiveEnterTimestamp\":0,\"stateChangeTimestamp\":0,"
            "\"result\":\"\",\"execMainCode\":0,\"execMainStatus\":0,\"nRestarts\":0}\n");
}

TEST(UnitDetailsBox, TimerShowsItsLastTrigger) {
  auto s = serve("[timers]\nmanaged = ['tw-calendar.timer', 'bad/name.timer']\n");
  auto r = get(*s, "/api/timers/tw-calendar.timer/details");
  ASSERT_EQ(r.status, 200) << r.body;
  std::regex timer(
      "\\{\"name\":\"tw-calendar.timer\",\"description\":\"[^\"]+\",\"activeState\":\"active\","
      "\"subState\":\"(?:waiting|running)\",\"loadState\":\"loaded\",\"unitFileState\":\"[a-z-]+\","
      "\"activeEnterTimestamp\":[1-9]\\d*,\"inactiveEnterTimestamp\":\\d+,"
      "\"stateChangeTimestamp\":[1-9]\\d*,\"result\":\"success\","
      "\"nextElapseUSecRealtime\":[1-9]\\d*,\"lastTriggerUSec\":[1-9]\\d*,"
      "\"lastTrigger\":\\{\"unit\":\"tw-calendar.service\",\"result\":\"[a-z-]+\","
      "\"execMainCode\":\\d+,\"execMainStatus\":\\d+,\"nRestarts\":0\\}\\}\n");
  // The service the timer starts every two seconds may be running (no exit
  // yet) or, now and then, have hit its start limit: systemd's values stand.
  // While it runs, the timer itself is "running", not "waiting".
  EXPECT_TRUE(std::regex_match(r.body, timer)) << r.body;
  EXPECT_EQ(get(*s, "/api/timers/bad%2Fname.timer/details").body,
            "{\"name\":\"bad/name.timer\",\"description\":\"\",\"activeState\":\"not-found\","
            "\"subState\":\"\",\"loadState\":\"\",\"unitFileState\":\"\","
            "\"activeEnterTimestamp\":0,\"inactiveEnterTimestamp\":0,\"stateChangeTimestamp\":0,"
            "\"result\":\"\",\"nextElapseUSecRealtime\":0,\"lastTriggerUSec\":0,"
            "\"lastTrigger\":{\"unit\":\"\",\"result\":\"\",\"execMainCode\":0,"
            "\"execMainStatus\":0,\"nRestarts\":0}}\n");
}

// The text or number member `key` of a flat JSON object, as written; "" when absent.
std::string raw(const std::string& body, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + key + "\":(\"[^\"]*\"|-?\\d+)"))) return "";
  return m[1];
}

// The timer list and a timer's details agree for any name on the timer list:
// a unit of another type (its own facts, no timer numbers, nothing it
// starts), a name systemd loads as not found, and a name it refuses.
TEST(UnitDetailsBox, TimerDetailsAgreeWithTheTimerList) {
  auto s =
      serve("[timers]\nmanaged = ['tw-active.service', 'tw-no-such.timer', 'bad/name.timer']\n");
  const std::string list = get(*s, "/api/timers").body;
  struct Case {
    std::string target;  // the name in the path
    std::string listed;  // its entry in the list
    std::string loadState;
    bool lastTrigger;
  } cases[] = {
      {"tw-active.service",
       "{\"name\":\"tw-active.service\",\"activeState\":\"active\",\"subState\":\"running\","
       "\"nextElapseUSecRealtime\":0,\"lastTriggerUSec\":0}",
       "\"loaded\"", false},
      {"tw-no-such.timer",
       "{\"name\":\"tw-no-such.timer\",\"activeState\":\"inactive\",\"subState\":\"dead\","
       "\"nextElapseUSecRealtime\":18446744073709551615,\"lastTriggerUSec\":0}",
       "\"not-found\"", true},
      {"bad%2Fname.timer",
       "{\"name\":\"bad/name.timer\",\"activeState\":\"not-found\",\"subState\":\"\","
       "\"nextElapseUSecRealtime\":0,\"lastTriggerUSec\":0}",
       "\"\"", true},
  };
  for (const auto& c : cases) {
    EXPECT_NE(list.find(c.listed), std::string::npos) << c.target << ": " << list;
    auto r = get(*s, "/api/timers/" + c.target + "/details");
    EXPECT_EQ(r.status, 200) << c.target;
    for (const char* key :
         {"name", "activeState", "subState", "nextElapseUSecRealtime", "lastTriggerUSec"})
      EXPECT_EQ(raw(r.body, key), raw(c.listed, key)) << c.target << " " << key << ": " << r.body;
    EXPECT_EQ(raw(r.body, "loadState"), c.loadState) << c.target << ": " << r.body;
    EXPECT_EQ(r.body.find("\"lastTrigger\":") != std::string::npos, c.lastTrigger)
        << c.target << ": " << r.body;
  }
  // A unit of another type keeps the facts systemd has of it.
  auto service = get(*s, "/api/timers/tw-active.service/details").body;
  EXPECT_GT(member(service, "activeEnterTimestamp"), 0) << service;
  EXPECT_NE(raw(service, "description"), "\"\"") << service;
}

TEST(UnitDetailsBox, NamesAreCheckedBeforeTheBus) {
  ServerProcess::Options nowhere;
  nowhere.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  auto s = serve(
      "[services]\nmanaged = ['tw-active.service']\n[timers]\nmanaged = "
      "['tw-calendar.timer']\n",
      nowhere);
  struct Case {
    std::string target;
    int status;
    std::string body;  // the whole body, or its start for a 503
  };
  const Case cases[] = {
      {"/api/services/ssh.service/details", 400, "service not managed\n"},
      {"/api/timers/tw-active.service/details", 400, "timer not managed\n"},
      {"/api/services/tw-calendar.timer/details", 400, "service not managed\n"},
      {"/api/services/tw-active.service/details", 503, "systemd unavailable: connect system bus: "},
      {"/api/timers/tw-calendar.timer/details", 503, "systemd unavailable: connect system bus: "},
  };
  for (const auto& c : cases) {
    auto r = get(*s, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << c.target << ": " << r.body;
  }
  auto noToken = httpGet(s->port, "/api/services/tw-active.service/details");
  EXPECT_EQ(noToken.status, 401);
}

// A cursor as a query value: its ';' and '=' escaped.
std::string escaped(const std::string& cursor) {
  std::string out;
  for (char c : cursor) {
    if (c == ';')
      out += "%3B";
    else if (c == '=')
      out += "%3D";
    else
      out += c;
  }
  return out;
}

// The entries of a logs reply: message and cursor ("" when absent), in order.
struct Line {
  std::string message;
  std::string cursor;
};

std::vector<Line> lines(const std::string& body) {
  std::vector<Line> out;
  static const std::regex entry(
      "\\{\"timestamp\":\"[^\"]+\",\"priority\":\\d+,\"message\":\"((?:[^\"\\\\]|\\\\.)*)\""
      "(?:,\"cursor\":\"([^\"]+)\")?\\}");
  for (std::sregex_iterator it(body.begin(), body.end(), entry), end; it != end; ++it)
    out.push_back({(*it)[1], (*it)[2]});
  return out;
}

std::vector<std::string> messages(const std::vector<Line>& ls) {
  std::vector<std::string> out;
  for (const auto& l : ls) out.push_back(l.message);
  return out;
}

TEST(UnitLogsBox, ManagerLinesExplainAFailure) {
  startFailingUnit();
  auto s = serve("[services]\nmanaged = ['" + kFailing + "']\n");
  const std::string logs = "/api/services/" + kFailing + "/logs";

  // journald stores systemd's lines a moment after the unit has failed.
  const std::string said = "about to fail";
  const std::string exited =
      kFailing + ": Main process exited, code=exited, status=3/NOTIMPLEMENTED";
  const std::string failedLine = kFailing + ": Failed with result 'exit-code'.";
  // Where the last of each line is, from the end; -1 when absent.
  auto fromEnd = [](const std::vector<std::string>& all, const std::string& m) {
    auto it = std::find(all.rbegin(), all.rend(), m);
    return it == all.rend() ? -1L : static_cast<long>(it - all.rbegin());
  };
  HttpReply r;
  std::vector<std::string> all;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    r = get(*s, logs + "?include=manager");
    ASSERT_EQ(r.status, 200) << r.body;
    all = messages(lines(r.body));
    if (fromEnd(all, failedLine) >= 0 && fromEnd(all, said) >= 0) break;
  }
  // Both kinds, in journal order. journald takes the unit's output and
  // systemd's own lines from different sockets, so under load it may store the
  // unit's line after systemd's; systemd's two lines keep their order.
  ASSERT_GE(fromEnd(all, said), 0) << r.body;
  EXPECT_GT(fromEnd(all, exited), fromEnd(all, failedLine)) << r.body;
  EXPECT_GE(fromEnd(all, failedLine), 0) << r.body;
  // Cursors only when asked for.
  EXPECT_EQ(r.body.find("\"cursor\""), std::string::npos);

  // Without the parameter, only what the unit wrote itself.
  auto own = messages(lines(get(*s, logs).body));
  ASSERT_FALSE(own.empty());
  for (const auto& m : own) EXPECT_EQ(m, "about to fail");
}

TEST(UnitLogsBox, AfterACursorOnlyNewerEntries) {
  auto s = serve("[services]\nmanaged = ['tw-logger.service', '" + kFailing + "']\n");
  const std::string logs = "/api/services/tw-logger.service/logs";
  auto last5 = lines(get(*s, logs + "?lines=5&include=cursor").body);
  ASSERT_EQ(last5.size(), 5u);
  EXPECT_EQ(last5[1].message, "line 147");
  for (const auto& l : last5) EXPECT_FALSE(l.cursor.empty());

  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const std::string after147 = "?after=" + escaped(last5[1].cursor);
  const Case cases[] = {
      {after147, {"line 148", "line 149", "line 150"}},
      {after147 + "&lines=2", {"line 148", "line 149"}},
      {after147 + "&lines=1&include=manager", {"line 148"}},
      {"?after=" + escaped(last5[4].cursor), {}},
  };
  for (const auto& c : cases) {
    auto r = get(*s, logs + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    auto got = lines(r.body);
    EXPECT_EQ(messages(got), c.want) << c.query;
    for (const auto& l : got) EXPECT_FALSE(l.cursor.empty()) << c.query;
  }
  EXPECT_EQ(get(*s, logs + "?after=" + escaped(last5[4].cursor)).body, "[]\n");
  // Unescaped, the query parser would drop the cursor: refused, not ignored.
  auto raw = get(*s, logs + "?after=" + last5[4].cursor);
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(raw.body, "invalid cursor\n");

  // Following a unit: what it writes after the cursor, each entry once.
  startFailingUnit();
  const std::string failing = "/api/services/" + kFailing + "/logs?include=manager";
  auto before = lines(get(*s, failing + ",cursor").body);
  ASSERT_FALSE(before.empty());
  box("exec", {"systemctl", "start", kFailing});
  std::vector<std::string> fresh;
  for (int i = 0; i < 100; ++i) {
    fresh = messages(lines(get(*s, failing + "&after=" + escaped(before.back().cursor)).body));
    if (std::count(fresh.begin(), fresh.end(), kFailing + ": Failed with result 'exit-code'."))
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), "about to fail"), 1)
      << ::testing::PrintToString(fresh);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(),
                       kFailing + ": Main process exited, code=exited, status=3/NOTIMPLEMENTED"),
            1);
}

TEST(UnitLogsBox, BadParametersAreRefused) {
  auto s = serve("[services]\nmanaged = ['tw-logger.service']\n");
  const std::string logs = "/api/services/tw-logger.service/logs";
  struct Case {
    std::string query;
    std::string body;
  };
  const Case cases[] = {
      {"?after=", "invalid cursor\n"},
      {"?after=not-a-cursor", "invalid cursor\n"},
      {"?after=s%3Dzz%3Bi%3D1", "invalid cursor\n"},
      {"?include=managers", "invalid include: want manager or cursor\n"},
      {"?include=manager,nothing", "invalid include: want manager or cursor\n"},
  };
  for (const auto& c : cases) {
    auto r = get(*s, logs + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

// What the box itself says, run inside it.
std::string inBox(const std::string& command) {
  std::string out;
  std::string line = std::string(TARNWICK_SOURCE_DIR) + "/tests/system/box exec " + boxName() +
                     " sh -c '" + command + "' 2>/dev/null";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string textMember(const std::string& body, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return "<absent>";
  return m[1];
}

long long nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(HostBox, IdentityIsTheBoxsOwn) {
  TempDir run;
  ServerProcess::Options options;
  options.env = {{"TARNWICK_REBOOT_REQUIRED", run.path() + "/reboot-required"}};
  auto s = serve("[packages]\nmanaged = ['tw-pkg-alpha']\n", options);
  auto r = get(*s, "/api/host");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  std::regex shape(
      "\\{\"hostname\":\"[^\"]+\",\"operatingSystem\":\"[^\"]+\",\"kernel\":\"[^\"]+\","
      "\"bootTimestamp\":[1-9]\\d*,\"rebootRequired\":false,\"rebootPackages\":\\[\\],"
      "\"updatesFetchedTimestamp\":0\\}\n");
  EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
  EXPECT_EQ(textMember(r.body, "hostname"), boxName());
  EXPECT_EQ(textMember(r.body, "operatingSystem"),
            inBox(". /etc/os-release && echo \"$PRETTY_NAME\""));
  EXPECT_EQ(textMember(r.body, "kernel"), inBox("uname -r"));
  // In a container the kernel's start is unknown to systemd: its own start.
  auto kernel = inBox(
      "busctl get-property org.freedesktop.systemd1 /org/freedesktop/systemd1 "
      "org.freedesktop.systemd1.Manager KernelTimestamp");
  auto userspace = inBox(
      "busctl get-property org.freedesktop.systemd1 /org/freedesktop/systemd1 "
      "org.freedesktop.systemd1.Manager UserspaceTimestamp");
  auto boot = std::to_string(member(r.body, "bootTimestamp"));
  EXPECT_TRUE(kernel == "t " + boot || (kernel == "t 0" && userspace == "t " + boot))
      << boot << " " << kernel << " " << userspace;

  // Once the list of updates has been fetched, its time.
  const long long before = nowMicros();
  ASSERT_EQ(get(*s, "/api/packages").status, 200);
  const long long after = nowMicros();
  auto fetched = member(get(*s, "/api/host").body, "updatesFetchedTimestamp");
  EXPECT_GE(fetched, before);
  EXPECT_LE(fetched, after);
}

// The reboot members of /api/host.
std::string rebootMembers(const RunningServer& s) {
  auto body = get(s, "/api/host").body;
  auto at = body.find("\"rebootRequired\"");
  return at == std::string::npos ? body : body.substr(at, body.find(",\"updates") - at);
}

TEST(HostBox, RebootRequiredFromTheMarkerAndItsList) {
  TempDir run;
  ServerProcess::Options options;
  options.env = {{"TARNWICK_REBOOT_REQUIRED", run.path() + "/reboot-required"}};
  auto s = serve("", options);
  auto reboot = [&] { return rebootMembers(*s); };
  struct Case {
    const char* what;
    std::optional<std::string> marker, list;  // nullopt: no such file
    std::string want;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, "\"rebootRequired\":false,\"rebootPackages\":[]"},
      {"a list without its marker", std::nullopt, "linux-image-amd64\n",
       "\"rebootRequired\":false,\"rebootPackages\":[]"},
      {"the marker alone", "*** System restart required ***\n", std::nullopt,
       "\"rebootRequired\":true,\"rebootPackages\":[]"},
      {"each package once, in order, blanks dropped", "",
       "libc6\n  linux-image-amd64 \n\nlibc6\r\nsystemd",
       "\"rebootRequired\":true,\"rebootPackages\":[\"libc6\",\"linux-image-amd64\",\"systemd\"]"},
  };
  for (const auto& c : cases) {
    std::remove((run.path() + "/reboot-required").c_str());
    std::remove((run.path() + "/reboot-required.pkgs").c_str());
    if (c.marker) run.write("reboot-required", *c.marker);
    if (c.list) run.write("reboot-required.pkgs", *c.list);
    EXPECT_EQ(reboot(), c.want) << c.what;
  }
}

// Updates the package through the server and returns its job once ended
// (well under a second alone; much longer on a loaded machine).
std::string updateToItsEnd(const RunningServer& s, const std::string& package) {
  HttpRequest r;
  r.method = "POST";
  r.target = "/api/packages/" + package + "/update";
  r.headers = {{"Authorization", "Bearer " + kToken}};
  auto accepted = httpRequest(s.port, r);
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  const std::string job = accepted.header("Location").value_or("/api/jobs/none");
  std::string body;
  eventually(
      [&] {
        body = get(s, job).body;
        return body.find("\"endedAt\":null") == std::string::npos;
      },
      std::chrono::seconds(120));
  return body;
}

// tw-pkg-reboot 2.0's postinst touches Debian's reboot marker in the box, as a
// kernel's update does, and apt's backend then sends RequireRestart (system)
// for it. The server's own marker does not exist: only the job can tell.
TEST(HostBox, AFinishedUpdateThatAsksForARebootNamesItsPackage) {
  ASSERT_EQ(box("reset-packages"), 0);
  PackagesResetAtEnd restore;
  ASSERT_EQ(box("exec", {"dpkg", "-i", "/srv/pkrepo/tw-pkg-reboot_1.0_all.deb"}), 0);
  // apt's backend asks only when the marker has become newer during the transaction.
  ASSERT_EQ(box("exec", {"touch", "-d", "1 hour ago", "/run/reboot-required"}), 0);
  TempDir run;
  ServerProcess::Options options;
  options.env = {{"TARNWICK_REBOOT_REQUIRED", run.path() + "/reboot-required"}};
  auto s = serve("[packages]\nmanaged = ['tw-pkg-beta', 'tw-pkg-reboot']\n", options);
  const std::string none = "\"rebootRequired\":false,\"rebootPackages\":[]";
  EXPECT_EQ(rebootMembers(*s), none);

  auto plain = updateToItsEnd(*s, "tw-pkg-beta");
  EXPECT_EQ(textMember(plain, "state"), "finished") << plain;
  EXPECT_NE(plain.find("\"requireRestart\":null"), std::string::npos) << plain;
  EXPECT_EQ(rebootMembers(*s), none);

  auto rebooting = updateToItsEnd(*s, "tw-pkg-reboot");
  EXPECT_EQ(textMember(rebooting, "state"), "finished") << rebooting;
  EXPECT_EQ(textMember(rebooting, "requireRestart"), "system") << rebooting;
  EXPECT_EQ(rebootMembers(*s), "\"rebootRequired\":true,\"rebootPackages\":[\"tw-pkg-reboot\"]");
  // Once is enough: it stays named, once, until the server starts again.
  box("reset-packages");
  ASSERT_EQ(box("exec", {"dpkg", "-i", "/srv/pkrepo/tw-pkg-reboot_1.0_all.deb"}), 0);
  ASSERT_EQ(box("exec", {"touch", "-d", "1 hour ago", "/run/reboot-required"}), 0);
  EXPECT_EQ(textMember(updateToItsEnd(*s, "tw-pkg-reboot"), "requireRestart"), "system");
  EXPECT_EQ(rebootMembers(*s), "\"rebootRequired\":true,\"rebootPackages\":[\"tw-pkg-reboot\"]");
}

TEST(HostBox, UnreachableBus) {
  ServerProcess::Options nowhere;
  nowhere.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  auto s = serve("", nowhere);
  auto r = get(*s, "/api/host");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body.rfind("systemd unavailable: connect system bus: ", 0), 0u) << r.body;
  EXPECT_EQ(httpGet(s->port, "/api/host").status, 401);
}

}  // namespace
}  // namespace tarnwick::testing
