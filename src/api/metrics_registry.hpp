// The program's own counters: requests per route template and status code, a
// duration histogram per route template, actions and background update jobs.
// Counting is lock-free (relaxed atomics); a scrape reads whatever is there.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "api/metrics_text.hpp"

namespace tarnwick::api {

enum class Action {
  ServiceStart,
  ServiceStop,
  ServiceRestart,
  TimerStart,
  TimerStop,
  PackageRefresh,
  PackageUpdate,
};

// How a background update transaction ended: PackageKit finished it with
// success, finished it otherwise (or reported an error), or the watch lost it
// (connection gone, or no Finished within the watch's limit).
enum class JobResult { Success, Failed, Lost };

class MetricsRegistry {
 public:
  // Upper bounds of the duration buckets, in seconds (the write limit is 60 s).
  static constexpr std::array<double, 14> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,     2.5,  5,     10,   30,  60};
  // The route of every request that matched no route template.
  static constexpr std::size_t kUnmatched = 0;
  static constexpr std::string_view kUnmatchedLabel = "unmatched";

  MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // The index of a route template; the same template gives the same index.
  // Only while the router is being built, before requests are served.
  std::size_t route(std::string_view pattern);

  void observeRequest(std::size_t route, int status, std::chrono::nanoseconds took);
  // A request whose handler the write limit cancelled: no reply was sent.
  void countCutOff(std::size_t route);
  // An action that passed the token check, by the status of its reply.
  void countAction(Action action, int status);
  void countUpdateJob(JobResult result);

  // The HTTP, action and job families.
  void write(MetricsText& out) const;

 private:
  struct CodeCount {
    std::atomic<int> code{0};  // 0: slot free
    std::atomic<std::uint64_t> count{0};
  };
  struct RouteStats {
    std::string pattern;
    // More distinct codes than any route produces; a code past them is not counted.
    std::array<CodeCount, 16> codes;
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};  // not cumulative
    std::atomic<std::uint64_t> sumNanos{0};
    std::atomic<std::uint64_t> cutOff{0};
  };

  // A deque: registering a route never moves the others.
  std::deque<RouteStats> routes_;
  std::array<std::array<std::atomic<std::uint64_t>, 3>, 7> actions_{};
  std::array<std::atomic<std::uint64_t>, 3> jobs_{};
};

// The families of the process itself: memory, descriptors, start time, CPU
// time (from /proc/self and the clocks), and the build's version.
void writeProcessMetrics(MetricsText& out);

}  // namespace tarnwick::api
