// The .deb installed in the system under test and run as the packaged,
// hardened service under the box's own systemd, polkit and PackageKit.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "install/install_support.hpp"
#include "support/box.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

const std::string kConf = "/etc/tarnwick/tarnwick.toml";

// Shell helpers for the scripts below: $T is the installed token, `api` calls
// the service and prints the body, a blank and the status code.
const std::string kApi =
    "T=$(sed -n \"s/^token = '\\(.*\\)'$/\\1/p\" " + kConf +
    ")\n"
    "api() { curl -s -H \"Authorization: Bearer $T\" -w '%{http_code}\\n' \"$@\"; }\n"
    "prop() { systemctl show -p \"$2\" --value \"$1\"; }\n"
    // The unit's state once it is $2, or the one it is in after 20 s.
    "state() { for i in $(seq 200); do [ \"$(systemctl is-active \"$1\")\" = \"$2\" ] && break; "
    "sleep 0.1; done; systemctl is-active \"$1\"; }\n"
    // Whether the unit's property $2 moves from $3 within 20 s.
    "changed() { for i in $(seq 200); do [ \"$(prop \"$1\" \"$2\")\" != \"$3\" ] && return 0; "
    "sleep 0.1; done; return 1; }\n";

// The allow-lists the tests act on, with the installed token kept.
const std::string kAllowLists =
    kApi + "cat >" + kConf +
    " <<EOF\n"
    "[server]\n"
    "listen = '127.0.0.1:8080'\n"
    "token = '$T'\n"
    "[packages]\n"
    "managed = ['tw-pkg-alpha']\n"
    "[packages.restartServices]\n"
    "tw-pkg-alpha = 'tw-restart-target.service'\n"
    "[services]\n"
    "managed = ['tw-active.service', 'tw-logger.service', 'odd\"name.service']\n"
    "[timers]\n"
    "managed = ['tw-idle.timer']\n"
    "EOF\n";

std::string token() {
  return boxText("sed -n \"s/^token = '\\(.*\\)'$/\\1/p\" " + kConf);
}

class InstalledBox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    removeInstallation();
    allowServiceActionsFromPackages();
    deb_ = debInBox();
    Ran r = inBox("DEBIAN_FRONTEND=noninteractive apt-get install -y -q " + deb_ + " >&2");
    ASSERT_EQ(r.status, 0) << "apt-get install failed";
    firstToken_ = token();
    r = inBox(kAllowLists + "systemctl start tarnwick.service >&2");
    ASSERT_EQ(r.status, 0) << "systemctl start failed";
  }
  static void TearDownTestSuite() { removeInstallation(); }
  static std::string deb_;
  static std::string firstToken_;
};
std::string InstalledBox::deb_;
std::string InstalledBox::firstToken_;

TEST_F(InstalledBox, FilesUserAndConfiguration) {
  EXPECT_EQ(boxText("stat -c '%U:%G %a' " + kConf), "root:tarnwick 640");
  EXPECT_TRUE(std::regex_match(firstToken_, std::regex("[A-Za-z0-9_-]{43}"))) << firstToken_;
  // Not a conffile: dpkg never edits it or asks about it.
  EXPECT_EQ(boxText("dpkg-query -W -f='${Conffiles}' tarnwick"), "");
  EXPECT_EQ(boxText("id -u tarnwick >/dev/null && id -Gn tarnwick"), "tarnwick");
  EXPECT_EQ(boxText("test -x /usr/bin/tarnwick && tarnwick --version"), "tarnwick 0.1.0");
  EXPECT_EQ(inBox("man -w tarnwick").status, 0);
  // The sample it was made from, untouched.
  EXPECT_EQ(boxText("grep -c \"^token = ''$\" /usr/share/tarnwick/tarnwick.toml"), "1");
}

TEST_F(InstalledBox, EveryInstalledFileThatNamesAShippedFileFindsIt) {
  // The man page, the sample and the unit name the guide, the examples and
  // each other: each such path is in the package.
  Ran r = inBox(
      "{ man -P cat tarnwick 2>/dev/null; cat /usr/share/tarnwick/tarnwick.toml; "
      "systemctl cat tarnwick.service; } | grep -o '/usr/share/[A-Za-z0-9_./-]*[A-Za-z0-9_]' "
      "| sort -u >/tmp/named\n"
      "wc -l </tmp/named\n"
      "while read -r f; do test -e \"$f\" || echo \"missing: $f\"; done </tmp/named");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("missing"), std::string::npos) << r.out;
  EXPECT_GE(std::stoi(r.out), 3) << r.out;  // the guide, the examples and the sample at least
  EXPECT_EQ(boxText("cd /usr/share/doc/tarnwick && ls examples && zcat changelog.gz | head -n 1 && "
                    "grep -c '^## API' README.md"),
            "grafana-dashboard.json\nprometheus.yml\ntarnwick-alerts.yml\n"
            "tarnwick (0.1.0) unstable; urgency=medium\n1");
}

TEST_F(InstalledBox, RunsAsItsOwnUserWithoutCapabilitiesAndIsReadyWhenStartReturns) {
  std::string status = boxText("cat /proc/$(systemctl show -p MainPID --value tarnwick)/status");
  EXPECT_TRUE(std::regex_search(status, std::regex("\nUid:\t(\\d+)\t\\1\t\\1\t\\1\n")));
  const std::string uid = boxText("id -u tarnwick");
  EXPECT_NE(status.find("\nUid:\t" + uid + "\t"), std::string::npos) << status;
  for (const char* cap : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
    EXPECT_NE(status.find(std::string("\n") + cap + ":\t0000000000000000\n"), std::string::npos)
        << cap << "\n"
        << status;
  EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos);
  EXPECT_EQ(boxText("prop() { systemctl show -p \"$2\" --value \"$1\"; }\n"
                    "prop tarnwick StatusText; prop tarnwick WatchdogUSec; prop tarnwick Type"),
            "listening on 127.0.0.1:8080\n30s\nnotify");

  // `systemctl start` returns once the API answers: no waiting in between.
  Ran r = inBox(kApi + "systemctl restart tarnwick && api localhost:8080/api/services");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("\n200\n")) << r.out;
  EXPECT_NE(r.out.find("\"name\":\"tw-active.service\""), std::string::npos) << r.out;
}

// Around the bounds the server keeps itself, a second fence: reclaim and
// slow-down first, the end (and a restart) only well above it.
TEST_F(InstalledBox, MemoryIsFencedBelowItsMaximum) {
  EXPECT_EQ(boxText("prop() { systemctl show -p \"$2\" --value \"$1\"; }\n"
                    "prop tarnwick MemoryHigh; prop tarnwick MemoryMax"),
            "268435456\n402653184");
}

TEST_F(InstalledBox, AllowedUnitActionsWorkAndChangeState) {
  Ran r = inBox(kApi +
                "before=$(prop tw-active.service InvocationID)\n"
                "api -XPOST localhost:8080/api/services/tw-active.service/restart\n"
                "changed tw-active.service InvocationID \"$before\" && echo restarted\n"
                "api -XPOST localhost:8080/api/services/tw-active.service/stop\n"
                "state tw-active.service inactive\n"
                "api -XPOST localhost:8080/api/services/tw-active.service/start\n"
                "state tw-active.service active\n"
                "api -XPOST localhost:8080/api/timers/tw-idle.timer/start\n"
                "state tw-idle.timer active\n"
                "api -XPOST localhost:8080/api/timers/tw-idle.timer/stop\n"
                "state tw-idle.timer inactive\n");
  EXPECT_EQ(r.out,
            "{\"status\":\"restart sent\"}\n202\nrestarted\n"
            "{\"status\":\"stop sent\"}\n202\ninactive\n"
            "{\"status\":\"start sent\"}\n202\nactive\n"
            "{\"status\":\"start sent\"}\n202\nactive\n"
            "{\"status\":\"stop sent\"}\n202\ninactive\n");
}

TEST_F(InstalledBox, TheSandboxedServiceHasItsStartTimeAndKeepsIt) {
  // The unit hides /proc/stat, where the boot's own time is (ProcSubset=pid).
  Ran r = inBox(kApi +
                "started=$(systemctl show --timestamp=unix -p ExecMainStartTimestamp --value "
                "tarnwick.service)\n"
                "echo \"${started#@}\"\n"
                "for i in 1 2; do\n"
                "  api localhost:8080/api/metrics | sed -n 's/^process_start_time_seconds //p'\n"
                "done\n");
  std::vector<double> v;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) v.push_back(std::stod(line));
  ASSERT_EQ(v.size(), 3u) << r.out;
  EXPECT_NEAR(v[1], v[0], 2) << r.out;  // systemd's time is in whole seconds
  EXPECT_EQ(v[1], v[2]) << r.out;
}

TEST_F(InstalledBox, LogsAreTheUnitsRealLines) {
  // The service reads the journal through its supplementary group alone.
  std::string out =
      boxText(kApi + "api 'localhost:8080/api/services/tw-logger.service/logs?lines=2'");
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\[\{"timestamp":"[^"]+","priority":6,"message":"line 149"\},)"
                      R"(\{"timestamp":"[^"]+","priority":6,"message":"line 150"\}\]\n200)")))
      << out;
}

TEST_F(InstalledBox, UnitsOffTheListsAreRefusedByTarnwickAndByPolkit) {
  Ran r = inBox(kApi +
                "api -XPOST localhost:8080/api/services/tw-slow.service/start\n"
                "api -XPOST localhost:8080/api/timers/tw-calendar.timer/stop\n");
  EXPECT_EQ(r.out, "service not managed\n400\ntimer not managed\n400\n");

  // The same calls straight on the bus as the service user: polkit says no,
  // and the units stay as they were.
  r = inBox(
      "before=$(systemctl is-active tw-slow.service)\n"
      "runuser -u tarnwick -- busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 "
      "org.freedesktop.systemd1.Manager StartUnit ss tw-slow.service replace 2>&1; echo $?\n"
      "[ \"$(systemctl is-active tw-slow.service)\" = \"$before\" ] && echo unchanged\n"
      "runuser -u tarnwick -- busctl call org.freedesktop.systemd1 /org/freedesktop/systemd1 "
      "org.freedesktop.systemd1.Manager StopUnit ss tw-active.service replace >/dev/null; echo "
      "$?\n"
      "systemctl is-active tw-active.service\n");
  // The service user's own call on a listed unit goes through, as the server's would.
  EXPECT_EQ(r.out,
            "Call failed: Interactive authentication required.\n1\nunchanged\n"
            "0\ninactive\n")
      << r.out;
  inBox("systemctl start tw-active.service");
}

// polkit's own answer for the service user, action by action.
TEST_F(InstalledBox, PolkitAllowsExactlyTheAllowLists) {
  struct Case {
    std::string action;
    std::string details;  // pkcheck --detail arguments
    bool allowed;
  };
  const std::string units = "org.freedesktop.systemd1.manage-units";
  const std::string update = "org.freedesktop.packagekit.system-update";
  const Case cases[] = {
      {units, "unit tw-active.service verb start", true},
      {units, "unit tw-active.service verb stop", true},
      {units, "unit tw-active.service verb restart", true},
      {units, "unit tw-active.service verb reload", false},
      {units, "unit tw-active.service verb reload-or-restart", false},
      {units, "unit tw-idle.timer verb start", true},
      {units, "unit tw-idle.timer verb restart", false},  // the API never restarts a timer
      {units, "unit tw-restart-target.service verb restart", true},
      {units, "unit tw-restart-target.service verb stop", false},
      {units, "unit tw-slow.service verb start", false},
      {units, "unit 'odd\"name.service' verb start", true},  // the rule survived the quote
      {units, "unit __proto__ verb start", false},
      {units, "verb start", false},
      {update, "package_ids 'tw-pkg-alpha;2.0;all;tarnwick-box-'", true},
      {update, "package_ids 'tw-pkg-beta;1.1;all;tarnwick-box-'", false},
      {update, "package_ids 'tw-pkg-alpha;2.0;all;x&tw-pkg-beta;1.1;all;x'", false},
      {update, "package_ids 'tw-pkg-alpha'", false},
      {update, "package_ids ''", false},
      {update, "", false},
      {"org.freedesktop.packagekit.system-sources-refresh", "", true},
      {"org.freedesktop.packagekit.package-install-untrusted",
       "package_ids 'tw-pkg-alpha;2.0;all;tarnwick-box-'", false},
      {"org.freedesktop.packagekit.package-remove",
       "package_ids 'tw-pkg-alpha;1.0;all;tarnwick-box-'", false},
      {"org.freedesktop.packagekit.package-install",
       "package_ids 'tw-pkg-alpha;2.0;all;tarnwick-box-'", false},
      {"org.freedesktop.systemd1.manage-unit-files", "", false},
      {"org.freedesktop.systemd1.reload-daemon", "", false},
  };
  // A process of the service user's for polkit to judge, as systemd and
  // PackageKit would ask about the service itself.
  std::string script =
      "runuser -u tarnwick -- sleep 60 &\n"
      "for i in $(seq 200); do P=$(pgrep -u tarnwick -x sleep) && break; sleep 0.1; done\n";
  static const std::regex kPair(R"(\s*('[^']*'|\S+)\s+('[^']*'|\S+))");
  for (const auto& c : cases) {
    std::string details, rest = c.details;
    std::smatch m;
    while (std::regex_search(rest, m, kPair)) {
      details += " --detail " + m[1].str() + " " + m[2].str();
      rest = m.suffix();
    }
    script += "pkcheck --action-id " + c.action + " --process $P" + details +
              " >/dev/null 2>&1 && echo yes || echo no\n";
  }
  script += "{ kill $P; wait; } 2>/dev/null\n";
  std::string out = inBox(script).out;
  std::size_t at = 0;
  for (const auto& c : cases) {
    std::size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(at, nl - at), c.allowed ? "yes" : "no") << c.action << " " << c.details;
    at = nl + 1;
  }
}

TEST_F(InstalledBox, UpdateInstallsThePackageThenRestartsItsUnit) {
  Ran r = inBox(kApi +
                "before=$(prop tw-restart-target.service InvocationID)\n"
                "cat /usr/share/tarnwick-box/tw-pkg-alpha.version\n"
                "api -XPOST localhost:8080/api/packages/tw-pkg-alpha/update\n"
                "for i in $(seq 100); do\n"
                "  [ \"$(prop tw-restart-target.service InvocationID)\" != \"$before\" ] && break\n"
                "  sleep 0.1\n"
                "done\n"
                "cat /usr/share/tarnwick-box/tw-pkg-alpha.version\n"
                "[ \"$(prop tw-restart-target.service InvocationID)\" != \"$before\" ] && echo "
                "restarted\n");
  EXPECT_EQ(r.out, "1.0\n{\"status\":\"update started\"}\n202\n2.0\nrestarted\n");
}

TEST_F(InstalledBox, EditingTheListsAndRestartingIsTheWholeProcedure) {
  // The restart redraws the rule and waits for polkit to load it, so the new
  // unit may be started at once.
  Ran r = inBox(kApi +
                "sed -i \"s/^managed = \\['tw-active.service',/managed = ['tw-slow.service', "
                "'tw-active.service',/\" " +
                kConf +
                "\n"
                "systemctl restart tarnwick.service\n"
                "api -XPOST localhost:8080/api/services/tw-slow.service/start\n"
                "state tw-slow.service activating\n"
                "api -XPOST localhost:8080/api/services/tw-slow.service/stop\n"
                "sed -i \"s/'tw-slow.service', //\" " +
                kConf +
                "\n"
                "systemctl restart tarnwick.service\n"
                "api -XPOST localhost:8080/api/services/tw-slow.service/start\n");
  EXPECT_EQ(r.out,
            "{\"status\":\"start sent\"}\n202\nactivating\n{\"status\":\"stop sent\"}\n202\n"
            "service not managed\n400\n");
}

TEST_F(InstalledBox, FailureLinesReachTheJournalAsErrors) {
  Ran r = inBox(
      "cp -p " + kConf + " " + kConf +
      ".saved\n"
      "sed -i 's/^token = .*/token = 42/' " +
      kConf +
      "\n"
      "systemctl restart tarnwick.service 2>/dev/null; echo $?\n"
      "journalctl -q -u tarnwick.service -p err -o cat --no-pager | grep -c "
      "'^[0-9/]* [0-9:]* load config /etc/tarnwick/tarnwick.toml: toml: line [0-9]* (last key "
      "\"server.token\"): incompatible types'\n"
      "mv " +
      kConf + ".saved " + kConf +
      "\n"
      "systemctl reset-failed tarnwick.service; systemctl start tarnwick.service; echo $?\n");
  // The line comes once from the polkit step and once more per restart
  // attempt, never with its "<3>" prefix in the text.
  std::string out = r.out;
  EXPECT_TRUE(std::regex_match(out, std::regex("1\n[1-9][0-9]*\n0\n"))) << out;
  EXPECT_EQ(boxText("journalctl -q -u tarnwick.service -o cat --no-pager | grep -c '^<[0-9]>'"),
            "0");
}

TEST_F(InstalledBox, SecurityExposure) {
  std::string out =
      boxText("systemd-analyze security --no-pager tarnwick.service 2>&1 | tail -n 1");
  std::printf("systemd-analyze security: %s\n", out.c_str());
  EXPECT_NE(out.find("Overall exposure level for tarnwick.service"), std::string::npos) << out;
}

TEST_F(InstalledBox, StopIsTheOrderedShutdown) {
  Ran r = inBox(
      "systemctl stop tarnwick.service; echo $?\n"
      "systemctl show -p Result -p ExecMainStatus -p ActiveState tarnwick.service\n");
  EXPECT_EQ(r.out, "0\nResult=success\nExecMainStatus=0\nActiveState=inactive\n");
  inBox("systemctl start tarnwick.service");
}

TEST_F(InstalledBox, ReinstallKeepsTheOperatorsFileAndPurgeRemovesIt) {
  inBox("echo '# the operator was here' >>" + kConf);
  const std::string before = boxText("systemctl show -p InvocationID --value tarnwick.service");
  Ran r = inBox("DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall " + deb_ +
                " >&2 </dev/null");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(boxText("tail -n 1 " + kConf + "; stat -c '%U:%G %a' " + kConf),
            "# the operator was here\nroot:tarnwick 640");
  EXPECT_EQ(token(), firstToken_);
  // Restarted on upgrade: running, as a new invocation.
  EXPECT_EQ(boxText("systemctl is-active tarnwick.service"), "active");
  EXPECT_NE(boxText("systemctl show -p InvocationID --value tarnwick.service"), before);

  r = inBox(
      "dpkg --purge tarnwick >&2; ls /etc/tarnwick /etc/polkit-1/rules.d/50-tarnwick.rules "
      "2>&1 >/dev/null | wc -l; systemctl is-active tarnwick.service");
  EXPECT_EQ(r.out, "2\ninactive\n");

  // A new installation gets a token of its own.
  r = inBox("DEBIAN_FRONTEND=noninteractive apt-get install -y -q " + deb_ + " >&2 </dev/null");
  ASSERT_EQ(r.status, 0);
  std::string second = token();
  EXPECT_TRUE(std::regex_match(second, std::regex("[A-Za-z0-9_-]{43}"))) << second;
  EXPECT_NE(second, firstToken_);
}

TEST_F(InstalledBox, RemoveStopsTheServiceAndPurgeDropsItsEnablement) {
  // Installing neither enables nor starts it (the allow-lists are empty).
  Ran r = inBox("dpkg --purge tarnwick >&2; DEBIAN_FRONTEND=noninteractive apt-get install -y -q " +
                deb_ + " >&2 </dev/null");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(boxText("systemctl is-enabled tarnwick.service; systemctl is-active tarnwick.service"),
            "disabled\ninactive");
  r = inBox(
      "systemctl enable --now tarnwick.service >/dev/null 2>&1; systemctl is-active tarnwick\n"
      "dpkg --remove tarnwick >&2; systemctl is-active tarnwick.service\n"
      "ls /etc/systemd/system/multi-user.target.wants/ | grep -c tarnwick\n"
      // A removed package's enablement is kept for a reinstallation; the
      // purge takes it.
      "dpkg --purge tarnwick >&2; find /etc/systemd/system -name tarnwick.service | wc -l");
  EXPECT_EQ(r.out, "active\ninactive\n1\n0\n");
}

}  // namespace
}  // namespace tarnwick::testing
