// A fleet of three hosts watched by a real Prometheus: three boxes (each its
// own systemd and PackageKit), a Tarnwick on a loopback port for each, and
// Prometheus scraping them every second with the read token from a
// credentials file and the shipped alert rules. What the operator would see
// is asked of Prometheus's HTTP query API.
#include <gtest/gtest.h>

#include <regex>

#include "fleet/fleet_support.hpp"
#include "support/process.hpp"

#ifndef TARNWICK_SOURCE_DIR
#define TARNWICK_SOURCE_DIR "."
#endif

namespace tarnwick::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kToken = "fleet-full-token";
const std::string kReadToken = "fleet-read-token";

HttpReply post(int port, const std::string& target, const std::string& token) {
  HttpRequest r;
  r.method = "POST";
  r.target = target;
  r.headers = {{"Authorization", "Bearer " + token}};
  return httpRequest(port, r);
}

TEST(Fleet, ThreeHostsWatchedByPrometheus) {
  const auto begun = std::chrono::steady_clock::now();
  Boxes boxes(3);
  ASSERT_TRUE(boxes.ok());

  std::vector<std::unique_ptr<RunningServer>> hosts;
  for (int i = 0; i < 3; ++i) {
    ServerProcess::Options o;
    o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", boxes.bus(i)}};
    hosts.push_back(startServer(kToken,
                                "readToken = '" + kReadToken +
                                    "'\n"
                                    "[packages]\nmanaged = ['tw-pkg-alpha', 'tw-pkg-gamma']\n"
                                    "[services]\n"
                                    "managed = ['tw-active.service', 'tw-echo@one.service']\n"
                                    "[timers]\nmanaged = ['tw-calendar.timer']\n",
                                o));
  }
  auto instance = [&](int i) { return "127.0.0.1:" + std::to_string(hosts[i]->port); };

  TempDir dir;
  dir.write("read-token", kReadToken + "\n");
  dir.write("wrong-token", "not-the-token\n");
  // The shipped rules, with a short wait in place of the 5 minutes.
  std::string rules =
      readFile(std::string(TARNWICK_SOURCE_DIR) + "/docs/prometheus/tarnwick-alerts.yml");
  rules = std::regex_replace(rules, std::regex("for: 5m"), "for: 2s");
  dir.write("rules.yml", rules);
  Prometheus prom(dir,
                  "global:\n"
                  "  scrape_interval: 1s\n"
                  "  scrape_timeout: 1s\n"
                  "  evaluation_interval: 1s\n"
                  "rule_files: ['" +
                      dir.path() +
                      "/rules.yml']\n"
                      "scrape_configs:\n"
                      "  - job_name: tarnwick\n"
                      "    metrics_path: /api/metrics\n"
                      "    authorization:\n"
                      "      type: Bearer\n"
                      "      credentials_file: " +
                      dir.path() +
                      "/read-token\n"
                      "    static_configs:\n"
                      "      - targets: ['" +
                      instance(0) + "', '" + instance(1) + "', '" + instance(2) +
                      "']\n"
                      "  - job_name: tarnwick-wrong-token\n"
                      "    metrics_path: /api/metrics\n"
                      "    authorization:\n"
                      "      type: Bearer\n"
                      "      credentials_file: " +
                      dir.path() +
                      "/wrong-token\n"
                      "    static_configs:\n"
                      "      - targets: ['" +
                      instance(0) + "']\n");

  // All three targets up.
  auto up = until(
      prom.port(), "up{job=\"tarnwick\"} == 1", [](const auto& r) { return r.size() == 3; }, 30s);
  ASSERT_EQ(up.size(), 3u) << instancesOf(up) << prom.log();

  // The wrong token: that target down, and Prometheus says why.
  auto down = until(prom.port(), "up{job=\"tarnwick-wrong-token\"} == 0",
                    [](const auto& r) { return r.size() == 1; });
  EXPECT_EQ(down.size(), 1u);
  auto targets = apiGet(prom.port(), "/api/v1/targets?state=active");
  bool saw401 = false;
  if (targets.is_object())
    for (const auto& t : targets.at("data").at("activeTargets").as_array())
      if (t.at("labels").at("job") == "tarnwick-wrong-token")
        saw401 = std::string(t.at("lastError").as_string()).find("401") != std::string::npos;
  EXPECT_TRUE(saw401) << json::serialize(targets);

  // The read token can neither stop nor start a unit.
  EXPECT_EQ(post(hosts[0]->port, "/api/services/tw-active.service/stop", kReadToken).status, 401);
  EXPECT_EQ(post(hosts[0]->port, "/api/services/tw-active.service/start", kReadToken).status, 401);

  // A unit stopped on host 2 through its Tarnwick: inactive there only.
  ASSERT_EQ(post(hosts[1]->port, "/api/services/tw-active.service/stop", kToken).status, 202);
  auto inactive = until(
      prom.port(),
      "tarnwick_unit_state{job=\"tarnwick\",unit=\"tw-active.service\",state=\"inactive\"} == 1",
      [](const auto& r) { return !r.empty(); }, 10s);
  ASSERT_EQ(inactive.size(), 1u) << instancesOf(inactive);
  EXPECT_EQ(inactive[0].labels["instance"], instance(1));
  EXPECT_EQ(query(prom.port(),
                  "tarnwick_unit_state{job=\"tarnwick\",unit=\"tw-active.service\","
                  "state=\"active\"} == 1")
                .size(),
            2u);

  // A unit made to fail on host 3 fires the shipped alert for that host only.
  auto [rc, out] = shell(kBoxScript + " exec " + boxes.name(2) +
                         " systemctl kill --signal=KILL tw-echo@one.service");
  ASSERT_EQ(rc, 0) << out;
  auto firing = until(
      prom.port(), "ALERTS{alertname=\"TarnwickUnitFailed\",alertstate=\"firing\"}",
      [](const auto& r) { return !r.empty(); }, 15s);
  ASSERT_EQ(firing.size(), 1u) << instancesOf(firing);
  EXPECT_EQ(firing[0].labels["instance"], instance(2));
  EXPECT_EQ(firing[0].labels["unit"], "tw-echo@one.service");

  // The package series arrive from each host's PackageKit (a first scrape
  // on a busy machine may give up on it; the next ones take the cache).
  auto pending =
      until(prom.port(), "tarnwick_package_update_available{package=\"tw-pkg-alpha\"} == 1",
            [](const auto& r) { return r.size() == 3; });
  EXPECT_EQ(pending.size(), 3u) << instancesOf(pending);
  auto errors =
      until(prom.port(), "tarnwick_scrape_error == 1", [](const auto& r) { return r.empty(); });
  EXPECT_TRUE(errors.empty()) << instancesOf(errors);

  std::fprintf(stderr, "fleet test: %.1f s until every check was done\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
}

}  // namespace
}  // namespace tarnwick::testing
