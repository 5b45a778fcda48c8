// GET /api/metrics and the read token through the built binary: the real
// box's units and packages in the text that promtool accepts, bounded request
// series, and a scrape that answers in time while the bus stays silent.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "support/box.hpp"
#include "support/exposition.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Passed to startServer as the full token. Tests that need the read token put it into the
// configuration text themselves.
const std::string kToken = "metrics-full-token";
const std::string kReadToken = "metrics-read-token";

// An empty token gives the value "Bearer " with nothing after it, which the test without a
// configured read token relies on.
Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// The timeout is the client's own patience and has nothing to do with the scrape budget. Tests
// with a silent bus pass their own value, so that the server's limit is what ends the wait.
HttpReply request(int port, const std::string& method, const std::string& target,
                  const Headers& headers, std::chrono::milliseconds timeout = 30s) {
  HttpRequest r;
  r.method = method;
  r.target = target;
  r.headers = headers;
  return httpRequest(port, r, timeout);
}

// A server whose bus address leads nowhere: every bus call fails at once.
std::unique_ptr<RunningServer> withoutBus(const std::string& toml) {
  ServerProcess::Options o;
  o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus"}};
  return startServer(kToken, toml, o);
}

// promtool's verdict on the text: its exit status, with what it said.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  // promtool reads the metrics from its standard input, so the text goes through a file. Standard
  // error is redirected after standard output and therefore ends in the same file, which keeps
  // promtool's complaint for the failure message.
  TempDir dir;
  auto in = dir.write("metrics.txt", text);
  auto out = dir.path() + "/promtool.out";
  int rc = run({"/bin/sh", "-c", "promtool check metrics <'" + in + "' >'" + out + "' 2>&1"});
  return {rc, readFile(out)};
}

// Sends the full, the read and a wrong token to the read routes, then the first two to the routes
// that change something.
TEST(ReadToken, OpensTheGetRoutesOnly) {
  auto s = withoutBus("readToken = '" + kReadToken + "'\n[services]\nmanaged = ['a.service']\n");
  struct Route {
    std::string method, target;
  };
  const Route gets[] = {{"GET", "/api/status"},
                        {"GET", "/api/packages"},
                        {"GET", "/api/services"},
                        {"GET", "/api/timers"},
                        {"GET", "/api/services/a.service/logs"},
                        {"GET", "/api/metrics"}};
  const Route actions[] = {
      {"POST", "/api/packages/refresh"},           {"POST", "/api/packages/p/update"},
      {"POST", "/api/services/a.service/start"},   {"POST", "/api/services/a.service/stop"},
      {"POST", "/api/services/a.service/restart"}, {"POST", "/api/timers/t.timer/start"},
      {"POST", "/api/timers/t.timer/stop"}};
  for (const auto& r : gets) {
    SCOPED_TRACE(r.target);
    // With the bus unreachable, the routes may answer with various statuses. What counts here is
    // that the token check let the request through, hence "not 401" instead of a fixed status.
    EXPECT_NE(request(s->port, r.method, r.target, bearer(kReadToken)).status, 401);
    EXPECT_NE(request(s->port, r.method, r.target, bearer(kToken)).status, 401);
    EXPECT_EQ(request(s->port, r.method, r.target, bearer("wrong")).status, 401);
  }
  for (const auto& r : actions) {
    SCOPED_TRACE(r.target);
    auto refused = request(s->port, r.method, r.target, bearer(kReadToken));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "unauthorized\n");
    // The same request with the full token gets past the check, so the 401 above is due to the
    // token and not to the route.
    EXPECT_NE(request(s->port, r.method, r.target, bearer(kToken)).status, 401);
  }
  // The verify endpoint stays the full token's.
  EXPECT_EQ(request(s->port, "POST", "/api/auth/verify", bearer(kReadToken)).body,
            "{\"ok\":false}\n");
}

// With no read token configured, its value must not count as an empty token that an empty header
// would match. The three cases are no header, an empty header and "Bearer " without a token.
TEST(ReadToken, NoneConfiguredMatchesNoEmptyToken) {
  auto s = withoutBus("");
  for (const Headers& h : {Headers{}, Headers{{"Authorization", ""}}, bearer("")}) {
    EXPECT_EQ(request(s->port, "GET", "/api/metrics", h).status, 401);
    EXPECT_EQ(request(s->port, "GET", "/api/timers", h).status, 401);
  }
}

// Request series are labelled with the route template, not the path, so clients cannot create new
// series by inventing names.
TEST(MetricsEndpoint, RequestSeriesStayBoundedByRouteTemplates) {
  auto s = withoutBus("readToken = '" + kReadToken + "'\n");
  constexpr int kUnknown = 2000;
  // 2000 different paths that must all fall into the one series for unmatched requests.
  for (int i = 0; i < kUnknown; ++i)
    ASSERT_EQ(request(s->port, "GET", "/api/unknown-" + std::to_string(i), {}).status, 404);
  // No service is managed in this configuration, so the full token gets 400 and the read token
  // 401. Three names with two answers make six requests but two series, and the escaped slash in
  // the last name does not take it out of the template.
  for (const std::string name : {"a.service", "b.service", "c%2Fd.service"}) {
    EXPECT_EQ(request(s->port, "POST", "/api/services/" + name + "/start", bearer(kToken)).status,
              400);
    EXPECT_EQ(
        request(s->port, "POST", "/api/services/" + name + "/start", bearer(kReadToken)).status,
        401);
  }
  // Outside "/api/" the dashboard answers: not counted.
  EXPECT_EQ(request(s->port, "GET", "/some/page", {}).status, 200);

  // This scrape is not yet in its own output, because a request is counted after its reply has
  // been built. The series count below depends on that.
  auto reply = request(s->port, "GET", "/api/metrics", bearer(kReadToken));
  ASSERT_EQ(reply.status, 200);
  auto m = exposedSamples(reply.body);
  int series = 0, cutOffSeries = 0;
  for (const auto& [k, v] : m) {
    if (k.starts_with("tarnwick_http_requests_total{")) ++series;
    // One for each route template and unmatched, 0 while none was cut off.
    if (k.starts_with("tarnwick_http_requests_cut_off_total{")) {
      ++cutOffSeries;
      EXPECT_EQ(v, "0") << k;
    }
  }
  // The three are unmatched with 404, and the start template with 400 and with 401.
  EXPECT_EQ(series, 3) << reply.body;
  // A lower bound, so that adding a route does not break the test.
  EXPECT_GT(cutOffSeries, 15) << reply.body;
  EXPECT_EQ(m["tarnwick_http_requests_cut_off_total{route=\"unmatched\"}"], "0");
  EXPECT_EQ(m["tarnwick_http_requests_cut_off_total{route=\"/api/jobs/{name}\"}"], "0");
  EXPECT_EQ(m["tarnwick_http_requests_total{route=\"unmatched\",code=\"404\"}"],
            std::to_string(kUnknown));
  EXPECT_EQ(m["tarnwick_http_requests_total{route=\"/api/services/{name}/start\",code=\"400\"}"],
            "3");
  EXPECT_EQ(m["tarnwick_http_requests_total{route=\"/api/services/{name}/start\",code=\"401\"}"],
            "3");
  EXPECT_EQ(m["tarnwick_http_request_duration_seconds_count{route=\"unmatched\"}"],
            std::to_string(kUnknown));
  // Only the actions that passed the token check count.
  EXPECT_EQ(m["tarnwick_actions_total{action=\"service_start\",result=\"refused\"}"], "3");
  EXPECT_EQ(m["tarnwick_actions_total{action=\"service_start\",result=\"accepted\"}"], "0");
  // The second call of promtool sits in the failure message, which gtest evaluates only if the
  // comparison fails.
  EXPECT_EQ(promtoolCheck(reply.body).first, 0) << promtoolCheck(reply.body).second;
}

// Compares the metrics with units and packages whose state is known, using names that are awkward
// in a label: a plus sign, quotes, a backslash, and entries listed twice.
TEST(MetricsBox, RealUnitsAndPackagesPassPromtool) {
  boxName();
  // The odd unit name is a raw C++ string around a single-quoted TOML string. Neither processes
  // escapes, so the server gets the name with one backslash and two plain quotes.
  auto s = startServer(kToken,
                       "[packages]\n"
                       "managed = ['tw-pkg-alpha', 'tw-pkg-gamma', 'tw-pkg+plus', 'tw-pkg-alpha']\n"
                       "[services]\n"
                       "managed = ['tw-active.service', 'tw-failing.service', "
                       "'tw-inactive.service', 'tw-missing.service', 'tw-active.service', "
                       R"('odd "x\y".service'])"
                       "\n"
                       "[timers]\n"
                       "managed = ['tw-calendar.timer', 'tw-idle.timer']\n");
  auto reply = request(s->port, "GET", "/api/metrics", bearer(kToken));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto [rc, said] = promtoolCheck(reply.body);
  EXPECT_EQ(rc, 0) << said << reply.body;

  auto m = exposedSamples(reply.body);
  // Takes the unit name as it stands in the text, that is with label escapes already applied. A
  // series that is not there gives "", which equals neither "0" nor "1".
  auto state = [&](const std::string& unit, const std::string& type, const std::string& st) {
    return m["tarnwick_unit_state{unit=\"" + unit + "\",type=\"" + type + "\",state=\"" + st +
             "\"}"];
  };
  EXPECT_EQ(state("tw-active.service", "service", "active"), "1");
  EXPECT_EQ(state("tw-active.service", "service", "inactive"), "0");
  EXPECT_EQ(state("tw-failing.service", "service", "failed"), "1");
  EXPECT_EQ(state("tw-inactive.service", "service", "inactive"), "1");
  // systemd calls a unit it cannot find inactive. The metrics must report it as not-found instead,
  // so that a missing unit is not mistaken for a stopped one.
  EXPECT_EQ(state("tw-missing.service", "service", "not-found"), "1");
  EXPECT_EQ(state("tw-missing.service", "service", "inactive"), "0");
  // In the exposition format a quote in a label becomes \" and a backslash becomes \\, so odd
  // "x\y".service is written this way.
  EXPECT_EQ(state(R"(odd \"x\\y\".service)", "service", "not-found"), "1");
  EXPECT_EQ(state("tw-calendar.timer", "timer", "active"), "1");
  EXPECT_EQ(state("tw-idle.timer", "timer", "inactive"), "1");
  EXPECT_EQ(m["tarnwick_unit_sub_state_info{unit=\"tw-failing.service\",sub_state=\"failed\"}"],
            "1");
  // "running" while the service it starts every two seconds has not exited.
  const std::string calendarSub =
      "tarnwick_unit_sub_state_info{unit=\"tw-calendar.timer\",sub_state=";
  // A lookup of the absent one of the two series gives "", so either sub-state passes and a third
  // one fails.
  EXPECT_TRUE(m[calendarSub + "\"waiting\"}"] == "1" || m[calendarSub + "\"running\"}"] == "1");
  // A timer that never ran has neither time.
  EXPECT_TRUE(
      m.contains("tarnwick_timer_next_elapse_timestamp_seconds{unit=\"tw-calendar.timer\"}"));
  EXPECT_TRUE(
      m.contains("tarnwick_timer_last_trigger_timestamp_seconds{unit=\"tw-calendar.timer\"}"));
  // Absence is tested with contains because operator[] would insert the key it is asked for. The
  // idle timer must have no sample at all, since a 0 would read as a time in 1970.
  EXPECT_FALSE(m.contains("tarnwick_timer_next_elapse_timestamp_seconds{unit=\"tw-idle.timer\"}"));
  EXPECT_FALSE(m.contains("tarnwick_timer_last_trigger_timestamp_seconds{unit=\"tw-idle.timer\"}"));
  // One package with an update, one without, and one whose plus sign needs no escape in a label
  // value.
  EXPECT_EQ(m["tarnwick_package_update_available{package=\"tw-pkg-alpha\"}"], "1");
  EXPECT_EQ(m["tarnwick_package_update_available{package=\"tw-pkg-gamma\"}"], "0");
  EXPECT_EQ(m["tarnwick_package_update_available{package=\"tw-pkg+plus\"}"], "1");
  // If the series is missing, std::stod throws on the empty text and the test fails here.
  const double checked = std::stod(m["tarnwick_packages_last_check_timestamp_seconds"]);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The server has just been started, so its first scrape must have fetched the package list
  // itself and the check time has to be close to now.
  EXPECT_NEAR(checked, now, 30);
  EXPECT_EQ(m["tarnwick_scrape_error{source=\"packagekit\"}"], "0");
  EXPECT_EQ(m["tarnwick_scrape_error{source=\"systemd\"}"], "0");
  // The leading newline ties the match to the start of a line, so a HELP or TYPE line cannot
  // satisfy it.
  EXPECT_TRUE(std::regex_search(
      reply.body,
      std::regex("\ntarnwick_build_info\\{version=\"[0-9]+\\.[0-9]+\\.[0-9]+\"\\} 1\n")))
      << reply.body;
  EXPECT_GT(std::stod(m["process_resident_memory_bytes"]), 1e6);
  EXPECT_GT(std::stod(m["process_open_fds"]), 2);
  EXPECT_NEAR(std::stod(m["process_start_time_seconds"]), now, 60);

  // A name listed twice is one unit: one series per state, not two.
  int activeSeries = 0;
  for (const auto& [k, v] : m)
    if (k.starts_with("tarnwick_unit_state{unit=\"tw-active.service\"")) ++activeSeries;
  // One series for each state a unit can have. A state added to the metric changes this number.
  EXPECT_EQ(activeSeries, 7);

  // The next scrape takes the list from the cache: same check time.
  auto again = exposedSamples(request(s->port, "GET", "/api/metrics", bearer(kToken)).body);
  EXPECT_EQ(again["tarnwick_packages_last_check_timestamp_seconds"],
            m["tarnwick_packages_last_check_timestamp_seconds"]);
  // The second scrape sees the first one counted but not itself, hence 1.
  EXPECT_EQ(again["tarnwick_http_requests_total{route=\"/api/metrics\",code=\"200\"}"], "1");
}

TEST(MetricsBox, SecurityUpdatesAreASeriesOfTheirOwn) {
  ASSERT_EQ(box("reset-packages"), 0);
  PackagesResetAtEnd restore;
  // tw-pkg-sec's update comes from a suite that apt's backend counts as security.
  ASSERT_EQ(box("exec", {"dpkg", "-i", "/srv/pkrepo/tw-pkg-sec_1.0_all.deb"}), 0);
  // Version 1.0 was installed before the server starts, so the list fetched for the first scrape
  // already knows the package and its update.
  auto s = startServer(
      kToken,
      "[packages]\nmanaged = ['tw-pkg-sec', 'tw-pkg-alpha', 'tw-pkg-gamma', 'tw-pkg-sec']\n");
  auto reply = request(s->port, "GET", "/api/metrics", bearer(kToken));
  ASSERT_EQ(reply.status, 200);
  auto [rc, said] = promtoolCheck(reply.body);
  EXPECT_EQ(rc, 0) << said << reply.body;
  auto m = exposedSamples(reply.body);
  const std::string series = "tarnwick_package_security_update_available";
  // The security update shows up in both gauges, while an ordinary update such as that of
  // tw-pkg-alpha leaves this one at 0.
  EXPECT_EQ(m[series + "{package=\"tw-pkg-sec\"}"], "1");
  EXPECT_EQ(m[series + "{package=\"tw-pkg-alpha\"}"], "0");  // an update, not a security one
  EXPECT_EQ(m[series + "{package=\"tw-pkg-gamma\"}"], "0");  // no update at all
  EXPECT_EQ(m["tarnwick_package_update_available{package=\"tw-pkg-sec\"}"], "1");
  // Listed twice, written once; after every series that was there before it.
  std::size_t count = 0;
  // Counted in the raw text, since a map would fold a series written twice into one key. The
  // newline in front keeps the HELP and TYPE lines out of the count.
  for (std::size_t at = reply.body.find("\n" + series + "{"); at != std::string::npos;
       at = reply.body.find("\n" + series + "{", at + 1))
    ++count;
  EXPECT_EQ(count, 3u);
  EXPECT_GT(reply.body.find("# HELP " + series + " "), reply.body.rfind("\nprocess_"));
}

// The gauge is the marker file alone, looked at by each scrape; a bus that
// cannot be reached changes nothing about it.
TEST(MetricsEndpoint, RebootGaugeFollowsTheMarkerFile) {
  TempDir run;
  ServerProcess::Options o;
  // The marker path is redirected into a temporary directory, so the state of the machine that
  // runs the test has no influence.
  o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus"},
           {"TARNWICK_REBOOT_REQUIRED", run.path() + "/reboot-required"}};
  auto s = startServer(kToken, "", o);
  // Each call makes a new scrape of the same server process, so a change between two calls must be
  // noticed without a restart.
  auto gauge = [&] {
    return exposedSamples(
        request(s->port, "GET", "/api/metrics", bearer(kToken)).body)["tarnwick_reboot_required"];
  };
  EXPECT_EQ(gauge(), "0");
  // An empty file is enough: its existence sets the gauge, not its content.
  run.write("reboot-required", "");
  EXPECT_EQ(gauge(), "1");
  std::remove((run.path() + "/reboot-required").c_str());
  EXPECT_EQ(gauge(), "0");
}

// The peer accepts calls but does not answer them. The scrape must give up within its budget,
// still reply with 200, and report both sources as failed.
TEST(MetricsEndpoint, SilentBusCostsItsSeriesNotTheScrape) {
  PrivateBus bus;
  bus.startPeer("silent");
  ServerProcess::Options o;
  o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  auto s = startServer(kToken,
                       "[packages]\nmanaged = ['alpha']\n"
                       "[services]\nmanaged = ['a.service']\n"
                       "[timers]\nmanaged = ['t.timer']\n",
                       o);
  Headers h = bearer(kToken);
  h.emplace_back("X-Prometheus-Scrape-Timeout-Seconds", "2");
  auto begun = std::chrono::steady_clock::now();
  // The header allows 2 s, which makes a budget of 1800 ms. The client itself waits up to 20 s, so
  // a late reply fails the time check below instead of ending as a client timeout.
  auto reply = request(s->port, "GET", "/api/metrics", h, 20s);
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_EQ(reply.status, 200);
  // 90% of the scraper's timeout, so that the reply reaches it in time.
  EXPECT_GE(took, 1700ms);
  EXPECT_LT(took, 2s);
  auto m = exposedSamples(reply.body);
  EXPECT_EQ(m["tarnwick_scrape_error{source=\"packagekit\"}"], "1");
  EXPECT_EQ(m["tarnwick_scrape_error{source=\"systemd\"}"], "1");
  // Unknown state is left out instead of being written as 0. The shorter prefix also covers the
  // time of the last package check.
  for (const auto& [k, v] : m) {
    EXPECT_FALSE(k.starts_with("tarnwick_unit_")) << k;
    EXPECT_FALSE(k.starts_with("tarnwick_package")) << k;
  }
  EXPECT_TRUE(m.contains("process_open_fds"));
  EXPECT_EQ(promtoolCheck(reply.body).first, 0);

  // The given-up calls were cancelled, their connections closed: a second
  // scrape meets the same silence and ends the same way.
  auto second = request(s->port, "GET", "/api/metrics", h, 20s);
  // Had the first scrape left something blocked behind, this one could not end with the same
  // result.
  EXPECT_EQ(exposedSamples(second.body)["tarnwick_scrape_error{source=\"packagekit\"}"], "1");
}

// The client waits 75 s, longer than the server's 60 s limit, so it is the server that ends the
// connection.
TEST(MetricsEndpoint, ARequestCutOffByTheWriteLimitIsCountedApart) {
  PrivateBus bus;
  bus.startPeer("silent");
  ServerProcess::Options o;
  o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  auto s = startServer(kToken, "[services]\nmanaged = ['a.service']\n", o);
  // The list waits on a systemd that never answers until the 60 s limit
  // closes the connection without a reply.
  EXPECT_THROW(request(s->port, "GET", "/api/services", bearer(kToken), 75s), std::runtime_error);
  Headers h = bearer(kToken);
  // The bus is still silent, so this scrape would otherwise use the default budget of 9 s. With
  // 0.5 s it gives up after 450 ms.
  h.emplace_back("X-Prometheus-Scrape-Timeout-Seconds", "0.5");
  auto m = exposedSamples(request(s->port, "GET", "/api/metrics", h).body);
  EXPECT_EQ(m["tarnwick_http_requests_cut_off_total{route=\"/api/services\"}"], "1");
  // No status was sent for the request that was cut off, so there is no code under which the
  // ordinary counter could list it.
  for (const auto& [k, v] : m)
    EXPECT_FALSE(k.starts_with("tarnwick_http_requests_total{route=\"/api/services\"")) << k;
}

// The count of update jobs that ended so, once it is 1 (or after 10 s).
std::string jobsEndedAs(int port, const std::string& result) {
  std::string n;
  // A job ends some time after its request was answered, so the counter is polled: 100 rounds with
  // pauses of 100 ms, plus the time the scrapes take.
  for (int i = 0; i < 100; ++i) {
    auto m = exposedSamples(request(port, "GET", "/api/metrics", bearer(kToken)).body);
    n = m["tarnwick_update_jobs_total{result=\"" + result + "\"}"];
    if (n == "1") break;
    std::this_thread::sleep_for(100ms);
  }
  // After the last round this is the value seen last, so a failed comparison in the caller shows
  // what the counter stood at.
  return n;
}

TEST(MetricsEndpoint, UpdateJobsThatFailOrAreLostAreCountedSo) {
  struct Case {
    std::string mode;
    bool loseBus;
    std::string result;
  };
  // In the first case the peer reports a failed update. In the second the update hangs and the bus
  // goes away beneath it, so its result can no longer be learned.
  const Case cases[] = {{"pk-update-fails", false, "failed"}, {"pk-update-hangs", true, "lost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PrivateBus bus;
    bus.startPeer(c.mode);
    ServerProcess::Options o;
    o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
    auto s = startServer(kToken, "[packages]\nmanaged = ['alpha']\n", o);
    ASSERT_EQ(request(s->port, "POST", "/api/packages/alpha/update", bearer(kToken)).status, 202);
    // The bus is stopped only after the 202, because the job must have been accepted before it can
    // be lost.
    if (c.loseBus) bus.stopDaemon();
    EXPECT_EQ(jobsEndedAs(s->port, c.result), "1");
    auto m = exposedSamples(request(s->port, "GET", "/api/metrics", bearer(kToken)).body);
    EXPECT_EQ(m["tarnwick_update_jobs_total{result=\"success\"}"], "0");
    // The action counter records that the request was accepted, however the job ended. The job
    // counter alone tells the outcome.
    EXPECT_EQ(m["tarnwick_actions_total{action=\"package_update\",result=\"accepted\"}"], "1");
  }
}

TEST(MetricsBox, AnUpdateThatFinishesIsASuccess) {
  ASSERT_EQ(box("reset-packages"), 0);
  auto s = startServer(kToken, "[packages]\nmanaged = ['tw-pkg-beta']\n");
  ASSERT_EQ(request(s->port, "POST", "/api/packages/tw-pkg-beta/update", bearer(kToken)).status,
            202);
  EXPECT_EQ(jobsEndedAs(s->port, "success"), "1");
  // The update changed the box's installed packages, so they are put back for the tests that
  // follow.
  ASSERT_EQ(box("reset-packages"), 0);
}

}  // namespace
}  // namespace tarnwick::testing
