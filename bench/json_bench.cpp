// Cost of writing a status summary: packages, services and timers as the
// dashboard asks for every 30 seconds, plus string escaping on its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/json.hpp"

namespace {

struct Package {
  std::string name, newVersion;
};
struct Unit {
  std::string name, active, sub, load;
};
struct Timer {
  std::string name, active, sub;
  std::uint64_t next, last;
};

struct Summary {
  std::vector<Package> packages;
  std::vector<Unit> services;
  std::vector<Timer> timers;
};

// Fills each list with n entries, so n = 5 gives 15 objects in the JSON. Only odd indexes get a
// new version: for n = 5 those are packages 1 and 3, and the other three keep an empty one, so
// both branches of writeSummary run.
Summary makeSummary(int n) {
  Summary s;
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    s.packages.push_back({"libstdc++6-" + k, i % 2 ? "12.2.0-14+deb12u" + k : ""});
    s.services.push_back({"getty@tty" + k + ".service", "active", "running", "loaded"});
    // The next elapse moves by one microsecond per timer. The last trigger is the same for all of
    // them, exactly 24 hours (86400000000 microseconds) before timer 0's next elapse.
    s.timers.push_back({"logrotate-" + k + ".timer", "active", "waiting",
                        1779175572000000ULL + static_cast<std::uint64_t>(i), 1779089172000000ULL});
  }
  return s;
}

std::string writeSummary(const Summary& s) {
  tarnwick::api::JsonWriter w(1024);
  w.beginObject();
  w.key("packages").beginArray();
  for (const auto& p : s.packages) {
    // An empty newVersion means no update: hasUpdate is written either way, but the newVersion key
    // is left out rather than written empty.
    w.beginObject().key("name").string(p.name).key("hasUpdate").boolean(!p.newVersion.empty());
    if (!p.newVersion.empty()) w.key("newVersion").string(p.newVersion);
    w.endObject();
  }
  w.endArray();
  w.key("services").beginArray();
  for (const auto& u : s.services)
    w.beginObject()
        .key("name")
        .string(u.name)
        .key("activeState")
        .string(u.active)
        .key("subState")
        .string(u.sub)
        .key("loadState")
        .string(u.load)
        .endObject();
  w.endArray();
  w.key("timers").beginArray();
  for (const auto& t : s.timers)
    w.beginObject()
        .key("name")
        .string(t.name)
        .key("activeState")
        .string(t.active)
        .key("subState")
        .string(t.sub)
        .key("nextElapseUSecRealtime")
        .u64(t.next)
        .key("lastTriggerUSec")
        .u64(t.last)
        .endObject();
  w.endArray();
  w.endObject();
  // take() is called on the writer as an rvalue, so w must not be used after this.
  return std::move(w).take();
}

void BM_StatusSummary(benchmark::State& state) {
  // The data is built before the timed loop; only the writing is measured.
  Summary s = makeSummary(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each pass makes a new writer and a new string, so their allocations are part of the measured
    // cost.
    std::string out = writeSummary(s);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// The argument is the length of each of the three lists, so 500 writes 1500 objects.
BENCHMARK(BM_StatusSummary)->Arg(5)->Arg(50)->Arg(500);

// Journal-like text: plain lines, and lines dense with characters that need escapes.
const char* const kPlainLine =
    "pam_unix(sshd:session): session opened for user root(uid=0) by (uid=0) from 192.0.2.20 ";
// The two hex escapes are one two-byte UTF-8 character. A hex escape takes in every hex digit that
// follows it, so a letter from a to f straight after it would change the byte; here the escaped
// quote ends it.
const char* const kMixedLine =
    "Started Session 42 of user \"Zo\xc3\xab\" <zoe@example.com>\tpam_unix(sshd): ok & done ";

void BM_EscapeString(benchmark::State& state, const char* line) {
  // Whole lines are appended until the requested size is reached, so the text can be longer than
  // asked: the 87-byte plain line at size 100 is used twice, giving 174 bytes.
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += line;
  std::string out;
  for (auto _ : state) {
    // appendJsonString appends, so without this the output would grow with every pass. The string
    // stays outside the loop so that its buffer can be reused and growth does not dominate the
    // timing.
    out.clear();
    tarnwick::api::appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the input bytes, not the escaped output, so plain and mixed text compare by how much
  // text they consume. BM_StatusSummary counts output bytes instead.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_EscapeString, plain, kPlainLine)->Arg(100)->Arg(64 << 10);
BENCHMARK_CAPTURE(BM_EscapeString, mixed, kMixedLine)->Arg(100)->Arg(64 << 10);

void BM_FormatRFC3339Local(benchmark::State& state) {
  std::int64_t t = 1779175572123456;
  for (auto _ : state) {
    // The value moves on by one each pass, so no two calls format the same time.
    std::string s = tarnwick::api::formatRFC3339Local(t++);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FormatRFC3339Local);

}  // namespace

BENCHMARK_MAIN();
