// The counters behind the metrics: exact under concurrent counting, buckets
// that include their upper bound, and series only for what was counted.
#include "api/metrics_registry.hpp"

#include <gtest/gtest.h>

#include "support/exposition.hpp"

#include <map>
#include <thread>
#include <vector>

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;

// Renders the registry as exposition text and parses it back into a map from series (name with
// labels) to value. Values are compared as text. The tests look them up with operator[], so a
// missing series reads as "" and fails even where "0" is expected.
std::map<std::string, std::string> written(const MetricsRegistry& m) {
  MetricsText out;
  m.write(out);
  return testing::exposedSamples(out.str());
}

// Routes are resolved once, before the threads start, and asking for the same path again must give
// the same handle. The threads then share the handles and nothing else of their own making.
TEST(MetricsRegistry, ConcurrentCountsAreExact) {
  MetricsRegistry m;
  const auto status = m.route("/api/status");
  const auto start = m.route("/api/services/{name}/start");
  EXPECT_EQ(m.route("/api/status"), status);
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable moves on while the thread runs. The other
    // captures are references to locals that stay alive until the join below.
    threads.emplace_back([&, t] {
      // Every thread races for the code slots of the same routes.
      const int codes[] = {200, 401, 404, 500 + t};
      // Of 20000 rounds, i % 4 gives 5000 to each of the four codes, and i % 2 gives 10000 to each
      // action result.
      for (int i = 0; i < kEach; ++i) {
        m.observeRequest(status, codes[i % 4], 1ms);
        m.observeRequest(start, 202, 1ms);
        m.countAction(Action::ServiceStart, i % 2 == 0 ? 202 : 400);
      }
    });
  }
  // The joins come before the registry is written, so the totals read below are final.
  for (auto& t : threads) t.join();

  auto s = written(m);
  // 8 * 20000 / 4 = 40000 for a code that all threads share. A 5xx code belongs to one thread, so
  // 503 (t = 3) reaches 5000.
  const std::string each = std::to_string(kThreads * kEach / 4);
  EXPECT_EQ(s["tarnwick_http_requests_total{route=\"/api/status\",code=\"200\"}"], each);
  EXPECT_EQ(s["tarnwick_http_requests_total{route=\"/api/status\",code=\"404\"}"], each);
  EXPECT_EQ(s["tarnwick_http_requests_total{route=\"/api/status\",code=\"503\"}"],
            std::to_string(kEach / 4));
  EXPECT_EQ(s["tarnwick_http_requests_total{route=\"/api/services/{name}/start\",code=\"202\"}"],
            std::to_string(kThreads * kEach));
  EXPECT_EQ(s["tarnwick_http_request_duration_seconds_count{route=\"/api/status\"}"],
            std::to_string(kThreads * kEach));
  EXPECT_EQ(s["tarnwick_actions_total{action=\"service_start\",result=\"accepted\"}"],
            std::to_string(kThreads * kEach / 2));
  EXPECT_EQ(s["tarnwick_actions_total{action=\"service_start\",result=\"refused\"}"],
            std::to_string(kThreads * kEach / 2));
  // 200, 401, 404 and eight 5xx codes: one series each, no more.
  int series = 0;
  for (const auto& [k, v] : s)
    if (k.starts_with("tarnwick_http_requests_total{route=\"/api/status\"")) ++series;
  EXPECT_EQ(series, 3 + kThreads);
}

// Buckets are cumulative. 0 ns lands in 0.001, 5 ms joins it in 0.005, 5001 us joins them in 0.01,
// and 61 s shows in +Inf alone, so 60 still reads 3.
TEST(MetricsRegistry, BucketsIncludeTheirUpperBoundAndAddUp) {
  MetricsRegistry m;
  const auto r = m.route("/api/packages");
  m.observeRequest(r, 200, 5ms);     // exactly on the 0.005 bound
  m.observeRequest(r, 200, 5001us);  // just above it
  m.observeRequest(r, 200, 0ns);
  m.observeRequest(r, 200, 61s);  // past every finite bound
  auto s = written(m);
  const std::string b = "tarnwick_http_request_duration_seconds_bucket{route=\"/api/packages\",le=";
  EXPECT_EQ(s[b + "\"0.001\"}"], "1");
  EXPECT_EQ(s[b + "\"0.005\"}"], "2");
  EXPECT_EQ(s[b + "\"0.01\"}"], "3");
  EXPECT_EQ(s[b + "\"60\"}"], "3");
  EXPECT_EQ(s[b + "\"+Inf\"}"], "4");
  EXPECT_EQ(s["tarnwick_http_request_duration_seconds_count{route=\"/api/packages\"}"], "4");
  // 0.005 + 0.005001 + 0 + 61 seconds: the microsecond must survive next to the large value.
  EXPECT_EQ(s["tarnwick_http_request_duration_seconds_sum{route=\"/api/packages\"}"], "61.010001");
}

TEST(MetricsRegistry, OnlyCountedRoutesHaveRequestSeriesButCutOffsActionsAndJobsAlwaysDo) {
  MetricsRegistry m;
  // Registered without a request, so the path may appear in the cut-off series and nowhere else.
  m.route("/api/timers");
  m.observeRequest(MetricsRegistry::kUnmatched, 404, 1us);
  m.countUpdateJob(JobResult::Lost);
  m.countUpdateJob(JobResult::Success);
  m.countUpdateJob(JobResult::Success);
  auto s = written(m);
  EXPECT_EQ(s["tarnwick_http_requests_total{route=\"unmatched\",code=\"404\"}"], "1");
  for (const auto& [k, v] : s) {
    if (!k.starts_with("tarnwick_http_requests_cut_off_total{")) {
      EXPECT_EQ(k.find("/api/timers"), std::string::npos) << k;
    }
  }
  // A cut-off counter from the start, so that the first one is an increase.
  EXPECT_EQ(s["tarnwick_http_requests_cut_off_total{route=\"/api/timers\"}"], "0");
  EXPECT_EQ(s["tarnwick_http_requests_cut_off_total{route=\"unmatched\"}"], "0");
  EXPECT_EQ(s["tarnwick_update_jobs_total{result=\"success\"}"], "2");
  EXPECT_EQ(s["tarnwick_update_jobs_total{result=\"failed\"}"], "0");
  EXPECT_EQ(s["tarnwick_update_jobs_total{result=\"lost\"}"], "1");
  EXPECT_EQ(s["tarnwick_actions_total{action=\"package_update\",result=\"failed\"}"], "0");
}

}  // namespace
}  // namespace tarnwick::api
