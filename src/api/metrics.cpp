/*
 * Answers a metrics scrape by awaiting four sources at once under one deadline taken from the
 * request: the package list, the service states, the timer states and the reboot marker. When they
 * are in, nothing suspends any more, and the text is built family by family from local results,
 * then from the registry, the process and the reply budget. A package or unit source that fails or
 * comes late leaves its series out and sets its tarnwick_scrape_error sample to 1, while the reply
 * stays 200. The set of names already written is shared by the unit and package families and must
 * be cleared before each of them.
 */
#include "api/metrics.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "api/units.hpp"
#include "async/pool.hpp"
#include "state/reboots.hpp"
#include "systemd/client.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultScrapeTimeout = 10s;
constexpr auto kMaxBudget = 45s;

// The values a unit gets a 0 or 1 sample for. "not-found" is a load state, put in place of the
// active state by the handler for services.
constexpr std::array<std::string_view, 7> kUnitStates = {
    "active", "inactive", "failed", "activating", "deactivating", "reloading", "not-found"};

// The operation's result, or nullopt when the deadline came first (the
// operation is then cancelled: its bus calls end and its connection closes).
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op,
                                         std::chrono::steady_clock::time_point deadline) {
  // The first of the two to succeed ends the wait and cancels the other, so the timer does not
  // outlive an operation that finished early.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  // Index 0 is the operation and 1 the timer, in the order of the operands above.
  if (r.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

// Every unit's state over one client of its own; nullopt without a bus.
template <typename Record>
asio::awaitable<std::optional<std::vector<Record>>> unitStates(
    const std::vector<std::string>& names,
    asio::awaitable<Result<Record>> (systemd::Client::*read)(std::string),
    Record (*placeholder)(const std::string&)) {
  // With no units configured there is nothing to ask, so an empty list counts as success and a
  // missing bus is not reported as an error.
  if (names.empty()) co_return std::vector<Record>{};
  auto client = co_await systemd::Client::connect();
  // This is the inner of two optionals at the caller: empty here means no connection, while an
  // empty outer one, from within(), means the deadline passed.
  if (!client) co_return std::nullopt;
  auto records = co_await readUnits(**client, names, read, placeholder);
  (*client)->close();
  co_return records;
}

// A null list with ok set means that no package is managed, which is not an error; ok stays false
// when the list could not be loaded.
struct PackageState {
  bool ok = false;
  state::PackageListPtr list;
};

// systemd's "never" for a time is 0 or the largest value.
bool isSet(std::uint64_t usec) {
  return usec != 0 && usec != UINT64_MAX;
}

// One sample per state, the unit's own state 1; a state outside the list gets
// a sample of its own, so that no unit is left without a 1.
void writeStates(metrics::Exposition& out, std::string_view unit, std::string_view type,
                 std::string_view state) {
  // For "failed" this writes seven samples, only that one being 1. A state such as "maintenance"
  // gives seven zeros and an eighth sample with 1; an empty state has no name to put in a label
  // and gets no eighth.
  bool known = false;
  for (auto s : kUnitStates) {
    known = known || s == state;
    out.sample("tarnwick_unit_state", {{"unit", unit}, {"type", type}, {"state", s}},
               std::uint64_t{s == state ? 1u : 0u});
  }
  if (!known && !state.empty())
    out.sample("tarnwick_unit_state", {{"unit", unit}, {"type", type}, {"state", state}},
               std::uint64_t{1});
}

double seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

std::chrono::steady_clock::time_point scrapeDeadline(const http::Request& req) {
  // With no usable header the default of 10 s holds, which gives a budget of 9 s.
  double timeout = std::chrono::duration<double>(kDefaultScrapeTimeout).count();
  if (auto h = req.headers.get("X-Prometheus-Scrape-Timeout-Seconds")) {
    std::string text(*h);
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The whole text must be a positive finite number: "10s" stops at the "s" and, like "nan", "0"
    // or an empty value, leaves the default in place. "20" gives a budget of 18 s, and "120" gives
    // 108 s, cut to 45 s.
    if (end != text.c_str() && *end == '\0' && std::isfinite(v) && v > 0) timeout = v;
  }
  // Bounded before it becomes a duration, which a huge value would overflow.
  const double budget = std::min(timeout * 0.9, std::chrono::duration<double>(kMaxBudget).count());
  // Counted from the end of the request's headers, so that time spent before the handler ran comes
  // off the budget. A default time point means it was not recorded, and the count starts now.
  auto from = req.headerEnd == std::chrono::steady_clock::time_point{}
                  ? std::chrono::steady_clock::now()
                  : req.headerEnd;
  return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(budget));
}

asio::awaitable<void> MetricsHandler::operator()(http::Request& req, http::Response& resp) {
  const config::Config& cfg = app_.config();
  const auto deadline = scrapeDeadline(req);

  // The coroutine reaches its captures through this closure, which must therefore live until the
  // co_await below is done; a named local does.
  auto packagePart = [&]() -> asio::awaitable<PackageState> {
    if (cfg.packages.managed.empty()) co_return PackageState{true, nullptr};
    auto list = co_await packages_.loadUpdates(req);
    if (!list) co_return PackageState{};
    co_return PackageState{true, list.value()};
  };
  // The marker is a file: looked at off the I/O thread, like /api/host's.
  auto markerPart = [path = state::rebootMarkerPath()] {
    // A failing stat of whatever kind reads as no marker.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  // The parts at once, each within the deadline.
  auto [packages, services, timers, marker] = co_await (
      within(packagePart(), deadline) &&
      within(unitStates(cfg.services.managed, &systemd::Client::getUnitStatus, &servicePlaceholder),
             deadline) &&
      within(unitStates(cfg.timers.managed, &systemd::Client::getTimerStatus, &timerPlaceholder),
             deadline) &&
      within(async::onPool(app_.fileExecutor(), std::move(markerPart), false), deadline));
  const bool packagesOk = packages && packages->ok;
  // Both layers must hold a value before the loops below may use **services: the outer one fails
  // on the deadline, the inner one on the connection. The same goes for timers.
  const bool servicesOk = services && *services;
  const bool timersOk = timers && *timers;

  metrics::Exposition out;
  // A name configured twice is one unit: its series are written once.
  std::set<std::string_view> seen;
  // The set spans services and timers within a family, so a name found in both appears once, as a
  // service. Its views point into the records, which live to the end of the handler.
  out.family("tarnwick_unit_state", "gauge",
             "Active state of each managed unit: 1 for its current state, 0 for the others.");
  // systemd reports a unit it cannot find as inactive, so the load state is looked at first to
  // tell a missing service from a stopped one.
  if (servicesOk)
    for (const auto& s : **services)
      if (seen.insert(s.name).second)
        writeStates(out, s.name, "service",
                    s.loadState == "not-found" ? "not-found" : s.activeState);
  if (timersOk)
    for (const auto& t : **timers)
      if (seen.insert(t.name).second) writeStates(out, t.name, "timer", t.activeState);

  // Without clearing, each name kept from the family before would count as written and lose its
  // sample here. Below, the sub-state is tested before the insert, so a record without one does
  // not use up its name.
  seen.clear();
  out.family("tarnwick_unit_sub_state_info", "gauge", "Sub-state of each managed unit; always 1.");
  if (servicesOk)
    for (const auto& s : **services)
      if (!s.subState.empty() && seen.insert(s.name).second)
        out.sample("tarnwick_unit_sub_state_info", {{"unit", s.name}, {"sub_state", s.subState}},
                   std::uint64_t{1});
  if (timersOk)
    for (const auto& t : **timers)
      if (!t.subState.empty() && seen.insert(t.name).second)
        out.sample("tarnwick_unit_sub_state_info", {{"unit", t.name}, {"sub_state", t.subState}},
                   std::uint64_t{1});

  // A timer's time in seconds, or no sample while it is unset. (`timers` is
  // captured by name: clang 14, docs/ARCHITECTURE.md.)
  auto timerTimes = [&, &timers = timers](std::string_view name, std::string_view help,
                                          std::uint64_t systemd::TimerStatus::*usec) {
    // Dereferences the timer records unchecked, so it may be called only when timersOk holds. A
    // value of 1700000000000000 microseconds is written as 1.7e9 seconds.
    seen.clear();
    out.family(name, "gauge", help);
    for (const auto& t : **timers)
      if (isSet(t.*usec) && seen.insert(t.name).second)
        out.sample(name, {{"unit", t.name}}, static_cast<double>(t.*usec) / 1e6);
  };
  if (timersOk) {
    timerTimes("tarnwick_timer_next_elapse_timestamp_seconds",
               "When each managed timer elapses next (wall clock), since the Unix epoch.",
               &systemd::TimerStatus::nextElapseUSecRealtime);
    timerTimes("tarnwick_timer_last_trigger_timestamp_seconds",
               "When each managed timer last elapsed, since the Unix epoch.",
               &systemd::TimerStatus::lastTriggerUSec);
  }

  // Built once and used by both package gauges, the later of which comes after the registry's
  // families. With no managed packages the list is null, which buildResponse accepts.
  std::vector<PackageResponse> packageRows;
  if (packagesOk) packageRows = packages_.buildResponse(packages->list.get());
  // One 0|1 sample per managed package; a name listed twice is written once.
  auto packageGauge = [&](std::string_view name, std::string_view help,
                          bool (*value)(const PackageResponse&)) {
    seen.clear();
    out.family(name, "gauge", help);
    for (const auto& row : packageRows)
      if (seen.insert(row.name).second)
        out.sample(name, {{"package", row.name}}, std::uint64_t{value(row) ? 1u : 0u});
  };
  // packagesOk alone is not enough: it also holds when no package is managed, and then there is no
  // list whose age could be told.
  if (packagesOk && !cfg.packages.managed.empty()) {
    packageGauge("tarnwick_package_update_available",
                 "1 when PackageKit offers an update for the managed package.",
                 [](const PackageResponse& p) { return p.hasUpdate; });
    // A list the cache holds was fetched when it was stored; any other one
    // (incomplete, so not stored) was fetched just now.
    auto checked = packages->list == app_.updates().cached() ? app_.updates().storedAt()
                                                             : std::chrono::system_clock::now();
    out.family("tarnwick_packages_last_check_timestamp_seconds", "gauge",
               "When the list of pending updates was last fetched from PackageKit.");
    out.sample("tarnwick_packages_last_check_timestamp_seconds", {}, seconds(checked));
  }

  out.family("tarnwick_reboot_required", "gauge",
             "1 when the host asks for a reboot (the file /run/reboot-required exists).");
  // A look at the marker that missed the deadline is written as 0 and sets no scrape error.
  out.sample("tarnwick_reboot_required", {}, std::uint64_t{marker.value_or(false) ? 1u : 0u});

  out.family("tarnwick_scrape_error", "gauge",
             "1 when this scrape could not read a source in time; its series are left out.");
  // Both sources are written on each scrape, with 0 when all went well, so that an alert has a
  // series to compare.
  out.sample("tarnwick_scrape_error", {{"source", "packagekit"}},
             std::uint64_t{packagesOk ? 0u : 1u});
  // One failed half is enough for a 1 here, though the half that was read still has its series
  // above.
  out.sample("tarnwick_scrape_error", {{"source", "systemd"}},
             std::uint64_t{servicesOk && timersOk ? 0u : 1u});

  registry_.write(out);
  metrics::writeProcessMetrics(out);

  // After every older series, so that the text keeps its order for readers of it.
  if (packagesOk && !cfg.packages.managed.empty())
    packageGauge(
        "tarnwick_package_security_update_available",
        "1 when the update PackageKit offers for the managed package is a security update.",
        [](const PackageResponse& p) { return p.hasUpdate && p.security; });

  const http::ReplyBudget& budget = app_.replyBudget();
  out.family("tarnwick_reply_bytes_held", "gauge",
             "Bytes that replies not yet written (and journal reads under way) hold.");
  out.sample("tarnwick_reply_bytes_held", {}, std::uint64_t{budget.held()});
  out.family("tarnwick_reply_bytes_limit", "gauge",
             "The most that replies not yet written may hold; a reply beyond it gets 503.");
  out.sample("tarnwick_reply_bytes_limit", {}, std::uint64_t{budget.ceiling()});
  out.family("tarnwick_replies_refused_total", "counter",
             "Replies refused with 503 because the replies not yet written held the limit.");
  out.sample("tarnwick_replies_refused_total", {}, std::uint64_t{budget.refused()});

  // The status is 200 even when a source failed: an error status would make Prometheus drop the
  // whole scrape, the error samples included.
  resp.headers.set("Content-Type", std::string(metrics::kContentType));
  resp.writeHeader(200);
  resp.body = out.str();
}

}  // namespace tarnwick::api
