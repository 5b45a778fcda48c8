// A fleet of three hosts watched by a real Prometheus: three boxes (each its
// own systemd and PackageKit), a Tarnwick on a loopback port for each, and
// Prometheus scraping them every second with the read token from a
// credentials file and the shipped alert rules. What the operator would see
// is asked of Prometheus's HTTP query API.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/src.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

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
const std::string kBoxScript = std::string(TARNWICK_SOURCE_DIR) + "/tests/system/box";

// Output and exit status of a shell command.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Boxes of this test alone, stopped (all of them) when it ends.
class Boxes {
 public:
  explicit Boxes(int count) {
    for (int i = 1; i <= count; ++i)
      names_.push_back("tw-fleet-" + std::to_string(::getpid()) + "-" + std::to_string(i));
    std::vector<std::future<std::pair<int, std::string>>> starts;
    for (const auto& n : names_)
      starts.push_back(
          std::async(std::launch::async, [n] { return shell(kBoxScript + " start " + n); }));
    for (auto& f : starts) {
      auto [rc, out] = f.get();
      std::smatch m;
      if (rc != 0 || !std::regex_search(out, m, std::regex("BOX_BUS=(\\S+)"))) {
        ADD_FAILURE() << "box start failed:\n" << out;
        buses_.emplace_back();
      } else {
        buses_.push_back(m[1]);
      }
    }
  }
  ~Boxes() {
    for (const auto& n : names_) shell(kBoxScript + " stop " + n);
  }
  const std::string& name(int i) const { return names_[i]; }
  const std::string& bus(int i) const { return buses_[i]; }
  bool ok() const {
    for (const auto& b : buses_)
      if (b.empty()) return false;
    return true;
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> buses_;
};

// Prometheus with a data directory of its own, ended with SIGTERM.
class Prometheus {
 public:
  Prometheus(const TempDir& dir, const std::string& config) : port_(freePort()) {
    auto cfg = dir.write("prometheus.yml", config);
    log_ = dir.path() + "/prometheus.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      std::FILE* f = std::freopen(log_.c_str(), "w", stdout);
      (void)f;
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
      std::string data = "--storage.tsdb.path=" + dir.path() + "/data";
      std::string config = "--config.file=" + cfg;
      ::execlp("prometheus", "prometheus", config.c_str(), data.c_str(), listen.c_str(),
               "--storage.tsdb.retention.time=1h", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Prometheus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string log() const { return readFile(log_); }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string log_;
};

std::string urlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The body of a chunked reply without its chunk framing.
std::string unchunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

// The JSON of a Prometheus API call, null when it cannot be had.
json::value apiGet(int port, const std::string& target) {
  try {
    auto reply = httpGet(port, target);
    if (reply.status != 200) return nullptr;
    if (reply.header("Transfer-Encoding") == "chunked") return json::parse(unchunk(reply.body));
    return json::parse(reply.body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The result vector of an instant query: each series' labels and value.
struct Sample {
  std::map<std::string, std::string> labels;
  std::string value;
};
std::vector<Sample> query(int port, const std::string& promql) {
  std::vector<Sample> out;
  auto v = apiGet(port, "/api/v1/query?query=" + urlEncode(promql));
  if (!v.is_object()) return out;
  const auto* data = v.as_object().if_contains("data");
  if (data == nullptr) return out;
  for (const auto& r : data->at("result").as_array()) {
    Sample s;
    for (const auto& [k, l] : r.at("metric").as_object())
      s.labels[k] = json::value_to<std::string>(l);
    s.value = json::value_to<std::string>(r.at("value").as_array().at(1));
    out.push_back(std::move(s));
  }
  return out;
}

// Polls the query until the check holds; the last result either way.
template <typename Check>
std::vector<Sample> until(int port, const std::string& promql, Check check,
                          std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = query(port, promql);
    if (check(r) || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(250ms);
  }
}

std::string instancesOf(const std::vector<Sample>& r) {
  std::string out;
  for (const auto& s : r) out += s.labels.count("instance") ? s.labels.at("instance") + " " : "? ";
  return out;
}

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
