// The routes that explain a unit and the host, end to end: the built binary
// against the real systemd, journal and hostnamed of the system under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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
            "[Service]\nType=exec\nExecStart=/bin/sh -c 'echo about to fail; exit 3'\n";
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
  EXPECT_EQ(member(active, "inactiveEnterTimestamp"), 0);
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
      "\"subState\":\"waiting\",\"loadState\":\"loaded\",\"unitFileState\":\"[a-z-]+\","
      "\"activeEnterTimestamp\":[1-9]\\d*,\"inactiveEnterTimestamp\":\\d+,"
      "\"stateChangeTimestamp\":[1-9]\\d*,\"result\":\"success\","
      "\"nextElapseUSecRealtime\":[1-9]\\d*,\"lastTriggerUSec\":[1-9]\\d*,"
      "\"lastTrigger\":\\{\"unit\":\"tw-calendar.service\",\"result\":\"[a-z-]+\","
      "\"execMainCode\":1,\"execMainStatus\":0,\"nRestarts\":0\\}\\}\n");
  // The service the timer starts every two seconds now and then hits its
  // start limit: its result is systemd's, whichever it is.
  EXPECT_TRUE(std::regex_match(r.body, timer)) << r.body;
  EXPECT_EQ(get(*s, "/api/timers/bad%2Fname.timer/details").body,
            "{\"name\":\"bad/name.timer\",\"description\":\"\",\"activeState\":\"not-found\","
            "\"subState\":\"\",\"loadState\":\"\",\"unitFileState\":\"\","
            "\"activeEnterTimestamp\":0,\"inactiveEnterTimestamp\":0,\"stateChangeTimestamp\":0,"
            "\"result\":\"\",\"nextElapseUSecRealtime\":0,\"lastTriggerUSec\":0,"
            "\"lastTrigger\":{\"unit\":\"\",\"result\":\"\",\"execMainCode\":0,"
            "\"execMainStatus\":0,\"nRestarts\":0}}\n");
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

}  // namespace
}  // namespace tarnwick::testing
