// The monitoring kit of docs/prometheus on a host of its own: Prometheus runs
// the shipped prometheus.yml (only the addresses, files and pace of this
// machine changed) and scrapes Tarnwick through the README's TLS proxy with
// the read token from a credentials file. Every query of the shipped Grafana
// dashboard finds its series in what it scraped, the dashboard covers every
// metric the scrape holds, and the target-down rule fires when the host goes.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fleet/fleet_support.hpp"
#include "support/process.hpp"
#include "support/readme_proxy.hpp"

#ifndef TARNWICK_SOURCE_DIR
#define TARNWICK_SOURCE_DIR "."
#endif

namespace tarnwick::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kKit = std::string(TARNWICK_SOURCE_DIR) + "/docs/prometheus";
const std::string kToken = "monitoring-full-token";
const std::string kReadToken = "monitoring-read-token";

// `text` with every `from` replaced by its `to`; a `from` that the text does
// not hold is a failure, so that the shipped file cannot drift from the test.
std::string replaced(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& changes) {
  for (const auto& [from, to] : changes) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "not in the shipped file: " << from;
    for (; at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

struct Query {
  std::string where;  // the panel's title, or the variable's name
  std::string expr;
};

// Every query of the dashboard: the panels' targets, rows' panels included,
// and the variables' label_values(SELECTOR, LABEL) as the selector.
void collect(const json::array& panels, std::vector<Query>& out) {
  for (const auto& p : panels) {
    const auto& panel = p.as_object();
    if (const auto* inner = panel.if_contains("panels")) collect(inner->as_array(), out);
    if (const auto* targets = panel.if_contains("targets"))
      for (const auto& t : targets->as_array())
        out.push_back({json::value_to<std::string>(panel.at("title")),
                       json::value_to<std::string>(t.at("expr"))});
  }
}

// Grafana's variables as the test's one job and every instance.
std::string substituted(std::string expr) {
  expr = std::regex_replace(expr, std::regex("\\$__rate_interval"), "30s");
  expr = std::regex_replace(expr, std::regex("\\$job"), "tarnwick");
  return std::regex_replace(expr, std::regex("\\$instance"), ".+");
}

std::set<std::string> metricNames(const std::string& text) {
  std::set<std::string> names;
  static const std::regex kName("\\b(?:tarnwick|process)_[a-z0-9_]+\\b");
  for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it)
    names.insert(it->str());
  return names;
}

TEST(MonitoringKit, ScrapeConfigDashboardAndTargetDownThroughTheReadmeProxy) {
  Boxes boxes(1);
  ASSERT_TRUE(boxes.ok());
  // A security update pending beside a plain one: its old version installed.
  auto [rc, out] =
      shell(kBoxScript + " exec " + boxes.name(0) + " dpkg -i /srv/pkrepo/tw-pkg-sec_1.0_all.deb");
  ASSERT_EQ(rc, 0) << out;
  ServerProcess::Options o;
  o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", boxes.bus(0)}};
  auto server =
      startServer(kToken,
                  "readToken = '" + kReadToken +
                      "'\n"
                      "[packages]\nmanaged = ['tw-pkg-alpha', 'tw-pkg-sec', 'tw-pkg-gamma']\n"
                      "[services]\nmanaged = ['tw-active.service', 'tw-failing.service']\n"
                      "[timers]\nmanaged = ['tw-calendar.timer', 'tw-idle.timer']\n",
                  o);
  ReadmeProxy proxy(server->port);
  ASSERT_TRUE(proxy.ok()) << proxy.errorLog() << proxy.config();

  TempDir dir;
  const std::string target = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string rules = dir.write(
      "rules.yml", replaced(readFile(kKit + "/tarnwick-alerts.yml"), {{"for: 5m", "for: 2s"}}));
  const std::string config =
      replaced(readFile(kKit + "/prometheus.yml"),
               {{"scrape_interval: 30s", "scrape_interval: 1s"},
                {"scrape_timeout: 10s", "scrape_timeout: 1s"},
                {"evaluation_interval: 30s", "evaluation_interval: 1s"},
                {"/etc/prometheus/tarnwick-alerts.yml", rules},
                {"/etc/prometheus/tarnwick-read-token", dir.write("read-token", kReadToken + "\n")},
                {"/etc/prometheus/tarnwick-ca.pem", proxy.certificate()},
                {"['web1.example.net', 'web2.example.net']", "['" + target + "']"},
                {"      - targets: ['db1.example.net']\n        labels: {role: db}\n", ""}});
  Prometheus prom(dir, config);

  auto up = until(
      prom.port(), "up{job=\"tarnwick\"} == 1", [](const auto& r) { return r.size() == 1; }, 30s);
  ASSERT_EQ(up.size(), 1u) << prom.log() << config;
  EXPECT_EQ(up[0].labels["instance"], target);
  auto targets = apiGet(prom.port(), "/api/v1/targets?state=active");
  ASSERT_TRUE(targets.is_object()) << prom.log();
  const auto& active = targets.at("data").at("activeTargets").as_array();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_TRUE(json::value_to<std::string>(active[0].at("scrapeUrl")).starts_with("https://"))
      << json::serialize(active[0]);

  // What the dashboard shows needs the package list (a first scrape on a busy
  // machine may give up on PackageKit) and two scrapes for a rate.
  auto security =
      until(prom.port(), "tarnwick_package_security_update_available{package=\"tw-pkg-sec\"} == 1",
            [](const auto& r) { return r.size() == 1; });
  EXPECT_EQ(security.size(), 1u);
  auto rate = until(prom.port(), "rate(tarnwick_http_requests_total{route=\"/api/metrics\"}[30s])",
                    [](const auto& r) { return !r.empty(); });
  EXPECT_FALSE(rate.empty());

  const json::value dashboard = json::parse(readFile(kKit + "/grafana-dashboard.json"));
  std::vector<Query> queries;
  collect(dashboard.at("panels").as_array(), queries);
  ASSERT_GT(queries.size(), 20u);
  std::string allText;
  for (const auto& q : queries) {
    SCOPED_TRACE(q.where + ": " + q.expr);
    allText += q.expr + "\n";
    auto r = until(
        prom.port(), substituted(q.expr), [](const auto& s) { return !s.empty(); }, 10s);
    EXPECT_FALSE(r.empty());
  }
  static const std::regex kLabelValues("^label_values\\((.+), *([a-z_]+)\\)$");
  for (const auto& v : dashboard.at("templating").at("list").as_array()) {
    if (v.at("type") != "query") continue;
    const std::string definition = json::value_to<std::string>(v.at("definition"));
    SCOPED_TRACE(definition);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(definition, m, kLabelValues));
    allText += m[1].str() + "\n";
    auto r = query(prom.port(), substituted(m[1]));
    ASSERT_FALSE(r.empty());
    EXPECT_TRUE(r[0].labels.count(m[2]));
  }

  // The names the dashboard queries are the names the scrape holds.
  std::set<std::string> scraped;
  auto names =
      apiGet(prom.port(), "/api/v1/label/__name__/values?match%5B%5D=%7Bjob%3D%22tarnwick%22%7D");
  ASSERT_TRUE(names.is_object());
  for (const auto& n : names.at("data").as_array()) {
    const std::string name = json::value_to<std::string>(n);
    if (!metricNames(name).empty()) scraped.insert(name);
  }
  for (const auto& name : metricNames(allText))
    EXPECT_TRUE(scraped.count(name)) << name << " is not in the scrape";
  for (const auto& name : scraped)
    EXPECT_TRUE(metricNames(allText).count(name)) << name << " is on no panel";

  // The proxy gone, the host is down for Prometheus: the alert for it alone.
  EXPECT_TRUE(query(prom.port(), "ALERTS{alertname=\"TarnwickTargetDown\"}").empty());
  proxy.stop();
  auto firing = until(
      prom.port(), "ALERTS{alertname=\"TarnwickTargetDown\",alertstate=\"firing\"}",
      [](const auto& r) { return !r.empty(); }, 20s);
  ASSERT_EQ(firing.size(), 1u) << instancesOf(firing);
  EXPECT_EQ(firing[0].labels["instance"], target);
  EXPECT_EQ(firing[0].labels["severity"], "critical");
}

}  // namespace
}  // namespace tarnwick::testing
