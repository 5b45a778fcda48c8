/*
 * Keeps the program's counters in atomics and writes them, with figures about the process, as
 * metric families. Route templates are registered first, and the index each one gets is what the
 * counting methods take later; registering is not synchronized, so it must end before requests are
 * counted. Counting and writing may then overlap, so one scrape can catch some counters a little
 * later than others. The process figures share no state with the registry and are read from
 * /proc/self and the system at each call, except the start time, which is kept from the first.
 */
#include "api/metrics_registry.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "util/version.hpp"

namespace tarnwick::api {

namespace {

// Enough for the counts, since each one stands alone and no other data is read on the strength of
// it. The claiming of a code slot uses stronger orders.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Indexed by the value of Action, so the order must follow the enum: TimerStop is 4, "timer_stop".
// A new action needs its name here and a larger actions_ array.
constexpr std::array<std::string_view, 7> kActionNames = {
    "service_start", "service_stop",    "service_restart", "timer_start",
    "timer_stop",    "package_refresh", "package_update"};
// Indexed by what actionResult returns.
constexpr std::array<std::string_view, 3> kActionResults = {"accepted", "refused", "failed"};
// In the order of JobResult, whose value is the index.
constexpr std::array<std::string_view, 3> kJobResults = {"success", "failed", "lost"};

// 202 gives 0 (accepted), 409 gives 1 (refused) and 503 gives 2 (failed). What is neither 2xx nor
// 4xx, a 3xx for instance, also counts as failed.
std::size_t actionResult(int status) {
  if (status >= 200 && status < 300) return 0;
  if (status >= 400 && status < 500) return 1;
  return 2;
}

// The text of a /proc file, empty when it cannot be read.
std::string readProc(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double number(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

double clockSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The kernel gives the start as an age since boot, and the boot's own time
// (/proc/stat) is hidden from the packaged service (ProcSubset=pid): the epoch
// time less the process's age, on the clock that age is counted on. Taken at
// the first scrape and kept, so that the value never moves between scrapes.
double startTimeSeconds(double startTicks, double ticks) {
  // Set once, even with concurrent first calls; the arguments of later calls are ignored. With a
  // start of 5000 ticks at 100 per second, 80 s since boot and an epoch time of 1000030, the age
  // is 30 s and the start 1000000.
  static const double start =
      clockSeconds(CLOCK_REALTIME) - (clockSeconds(CLOCK_BOOTTIME) - startTicks / ticks);
  return start;
}

}  // namespace

MetricsRegistry::MetricsRegistry() {
  // Takes index 0, which is kUnmatched, so it must come before any call of route(). The entry is
  // made in place and then named because its atomics can be neither copied nor moved.
  routes_.emplace_back().pattern = kUnmatchedLabel;
}

std::size_t MetricsRegistry::route(std::string_view pattern) {
  // Starts at 1, past the entry for unmatched requests.
  for (std::size_t i = 1; i < routes_.size(); ++i)
    if (routes_[i].pattern == pattern) return i;
  routes_.emplace_back().pattern = pattern;
  return routes_.size() - 1;
}

void MetricsRegistry::observeRequest(std::size_t route, int status, std::chrono::nanoseconds took) {
  // An index out of range is counted as unmatched instead of reaching past the deque.
  RouteStats& r = routes_[route < routes_.size() ? route : kUnmatched];
  // Slots are claimed from the front and never freed, so the search ends at the status's own slot
  // or the first free one. If 16 other codes hold them all, the status goes uncounted, but the
  // duration below is still recorded.
  for (CodeCount& slot : r.codes) {
    int code = slot.code.load(std::memory_order_acquire);
    if (code == 0) {
      int expected = 0;
      // When two threads want the same free slot, the loser finds the winner's code in `expected`:
      // the same code is counted here, another moves on to the next slot. The strong form matters,
      // as a spurious failure would skip a slot that is still free.
      if (slot.code.compare_exchange_strong(expected, status, std::memory_order_acq_rel)) {
        code = status;
      } else {
        code = expected;
      }
    }
    if (code == status) {
      slot.count.fetch_add(1, kRelaxed);
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(took).count();
  // Bounds are inclusive. 0.003 s is above 0.001 but not 0.005 and lands in bucket 1; 61 s passes
  // all 14 bounds and lands in the extra last one.
  std::size_t b = 0;
  while (b < kBuckets.size() && seconds > kBuckets[b]) ++b;
  r.buckets[b].fetch_add(1, kRelaxed);
  // A negative duration adds 0, since converted to unsigned it would add a huge number.
  r.sumNanos.fetch_add(static_cast<std::uint64_t>(took.count() > 0 ? took.count() : 0), kRelaxed);
}

void MetricsRegistry::countCutOff(std::size_t route) {
  routes_[route < routes_.size() ? route : kUnmatched].cutOff.fetch_add(1, kRelaxed);
}

void MetricsRegistry::countAction(Action action, int status) {
  actions_[static_cast<std::size_t>(action)][actionResult(status)].fetch_add(1, kRelaxed);
}

void MetricsRegistry::countUpdateJob(JobResult result) {
  jobs_[static_cast<std::size_t>(result)].fetch_add(1, kRelaxed);
}

void MetricsRegistry::write(MetricsText& out) const {
  out.family("tarnwick_http_requests_total", "counter",
             "API requests by route template and status code.");
  for (const RouteStats& r : routes_) {
    for (const CodeCount& slot : r.codes) {
      int code = slot.code.load(std::memory_order_acquire);
      // Slots fill from the front, so the first free one ends the list.
      if (code == 0) break;
      std::uint64_t n = slot.count.load(kRelaxed);
      if (n == 0) continue;  // claimed a moment ago, not counted yet
      out.sample("tarnwick_http_requests_total",
                 {{"route", r.pattern}, {"code", std::to_string(code)}}, n);
    }
  }

  out.family("tarnwick_http_request_duration_seconds", "histogram",
             "Time from the start of routing to the end of the reply, by route template.");
  for (const RouteStats& r : routes_) {
    std::uint64_t cumulative = 0;
    std::array<std::uint64_t, kBuckets.size() + 1> counts{};
    // Copied first, so that the buckets, the +Inf bucket and _count all come from the same numbers
    // even while requests are being counted.
    for (std::size_t b = 0; b < counts.size(); ++b) counts[b] = r.buckets[b].load(kRelaxed);
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    if (total == 0) continue;
    for (std::size_t b = 0; b < kBuckets.size(); ++b) {
      // The stored buckets are separate and the format wants running totals: counts of 2, 1, 0 are
      // written as 2, 3, 3.
      cumulative += counts[b];
      out.bucket("tarnwick_http_request_duration_seconds", {{"route", r.pattern}}, kBuckets[b],
                 cumulative);
    }
    out.bucket("tarnwick_http_request_duration_seconds", {{"route", r.pattern}},
               std::numeric_limits<double>::infinity(), total);
    out.sample("tarnwick_http_request_duration_seconds_sum", {{"route", r.pattern}},
               static_cast<double>(r.sumNanos.load(kRelaxed)) / 1e9);
    out.sample("tarnwick_http_request_duration_seconds_count", {{"route", r.pattern}}, total);
  }

  out.family("tarnwick_http_requests_cut_off_total", "counter",
             "API requests that got no reply: still busy when the write limit passed.");
  // Every route from the start, 0 until one is cut off, so that the first
  // cut-off shows as an increase.
  for (const RouteStats& r : routes_)
    out.sample("tarnwick_http_requests_cut_off_total", {{"route", r.pattern}},
               r.cutOff.load(kRelaxed));

  out.family("tarnwick_actions_total", "counter",
             "Unit and package actions by result: accepted (2xx), refused (4xx), failed (5xx).");
  // Each pair is written even at 0, so that its first count shows as an increase.
  for (std::size_t a = 0; a < kActionNames.size(); ++a)
    for (std::size_t res = 0; res < kActionResults.size(); ++res)
      out.sample("tarnwick_actions_total",
                 {{"action", kActionNames[a]}, {"result", kActionResults[res]}},
                 actions_[a][res].load(kRelaxed));

  out.family("tarnwick_update_jobs_total", "counter",
             "Package update transactions watched to their end, by how they ended.");
  for (std::size_t res = 0; res < kJobResults.size(); ++res)
    out.sample("tarnwick_update_jobs_total", {{"result", kJobResults[res]}},
               jobs_[res].load(kRelaxed));
}

void writeProcessMetrics(MetricsText& out) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::string stat = readProc("/proc/self/stat");
  // The last parenthesis, because the name may hold one itself: in "12 (a) b) S 1" the name is "a)
  // b". Two characters on, past the blank, field 3 begins.
  auto close = stat.rfind(')');
  // sysconf gives -1 on failure, and ticks is a divisor below.
  if (close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0, start = 0, rss = 0;
    // Field 3 (state) is the first after the name; utime is 14, stime 15,
    // starttime 22, rss 24.
    for (int i = 3; fields >> f && i <= 24; ++i) {
      if (i == 14) utime = number(f);
      if (i == 15) stime = number(f);
      if (i == 22) start = number(f);
      if (i == 24) rss = number(f);
    }

    out.family("process_cpu_seconds_total", "counter", "User and system CPU time spent, seconds.");
    // Both are in clock ticks: 250 and 50 at 100 per second make 3 s.
    out.sample("process_cpu_seconds_total", {}, (utime + stime) / ticks);
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    // The kernel gives rss in pages: 2560 pages of 4096 bytes are 10485760 bytes.
    out.sample("process_resident_memory_bytes", {}, rss * pageSize);
    out.family("process_start_time_seconds", "gauge",
               "Start time of the process since the Unix epoch, seconds.");
    out.sample("process_start_time_seconds", {}, startTimeSeconds(start, ticks));
  }

  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::uint64_t n = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    out.family("process_open_fds", "gauge", "Open file descriptors.");
    out.sample("process_open_fds", {}, n > 0 ? n - 1 : 0);  // less the directory's own
  }
  rlimit lim{};
  // No limit means no family, as RLIM_INFINITY is a marker and not a count.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    out.family("process_max_fds", "gauge", "Limit of open file descriptors.");
    out.sample("process_max_fds", {}, static_cast<std::uint64_t>(lim.rlim_cur));
  }

  out.family("tarnwick_build_info", "gauge", "The running build's version; always 1.");
  out.sample("tarnwick_build_info", {{"version", util::kVersion}}, std::uint64_t{1});
}

}  // namespace tarnwick::api
