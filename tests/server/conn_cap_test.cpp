// The connection cap's choices: which connection makes room for a new one,
// or whether the new one is refused.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/conn_cap.hpp"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using Phase = ConnPhase::Phase;
using Clock = ConnPhase::Clock;

// A connection already counted when the new one arrives.
struct Open {
  std::string address;
  Phase phase;
  Clock::duration age;  // how long it has been in that phase
};

// Both markers are negative so that they cannot be mistaken for an index into `open`.
constexpr int kRefused = -1;
constexpr int kNone = -2;

struct Case {
  const char* name;
  std::size_t total, perAddress;
  std::vector<Open> open;
  std::string from;
  int outcome;  // the index of the connection closed for room, kNone or kRefused
};

// Each case fills a cap with the `open` connections, offers it one more from `from`, and compares
// what had to give way.
TEST(ConnectionCap, TakesRoomFromTheIdlestThenTheLongestWaitingNeverFromABusyOne) {
  const Case cases[] = {
      {"room left", 4, 4, {{"a", Phase::Busy, 0s}, {"b", Phase::Header, 9s}}, "c", kNone},
      {"the longest idle of those idle for a second or more",
       4,
       4,
       {{"a", Phase::KeptAlive, 2s},
        {"b", Phase::KeptAlive, 5s},
        {"c", Phase::Header, 60s},
        {"d", Phase::Busy, 90s}},
       "e",
       1},
      {"idle exactly a second",
       2,
       2,
       {{"a", Phase::KeptAlive, 1s}, {"b", Phase::Header, 30s}},
       "c",
       0},
      {"idle under a second does not count: the longest waiting for a header goes",
       4,
       4,
       {{"a", Phase::KeptAlive, 900ms},
        {"b", Phase::Header, 100ms},
        {"c", Phase::Header, 3s},
        {"d", Phase::Busy, 1s}},
       "e",
       2},
      {"every one serving a request",
       3,
       3,
       {{"a", Phase::Busy, 50s}, {"b", Phase::Busy, 1s}, {"c", Phase::Busy, 0s}},
       "d",
       kRefused},
      {"only idle ones, none for a second",
       2,
       2,
       {{"a", Phase::KeptAlive, 500ms}, {"b", Phase::KeptAlive, 999ms}},
       "c",
       kRefused},
      {"an address at its cap makes room among its own",
       10,
       2,
       {{"b", Phase::KeptAlive, 60s}, {"a", Phase::Header, 1s}, {"a", Phase::Busy, 9s}},
       "a",
       1},
      {"an address at its cap whose connections all serve a request",
       10,
       2,
       {{"b", Phase::KeptAlive, 60s}, {"a", Phase::Busy, 1s}, {"a", Phase::Busy, 9s}},
       "a",
       kRefused},
      {"another address below its cap at the total cap takes from anyone",
       3,
       2,
       {{"a", Phase::Busy, 1s}, {"a", Phase::KeptAlive, 2s}, {"b", Phase::Busy, 9s}},
       "c",
       1},
      {"the port is not part of the address",
       10,
       1,
       {{"127.0.0.1:4000", Phase::Header, 1s}},
       "127.0.0.1:4001",
       0},
      {"nor of an IPv6 one", 10, 1, {{"[::1]:4000", Phase::Header, 1s}}, "[::1]:4001", 0},
      {"different addresses",
       10,
       1,
       {{"127.0.0.1:4000", Phase::Header, 1s}},
       "127.0.0.2:4000",
       kNone},
  };
  // One instant serves for all cases, so an age is exact: "idle exactly a second" would drift past
  // its boundary if the clock were read again.
  const auto now = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionCap cap(c.total, c.perAddress);
    // The cap is given the address of each ConnPhase as its id, so the objects must stay put while
    // the vector grows; hence the pointers.
    std::vector<std::unique_ptr<ConnPhase>> phases;
    for (const auto& o : c.open) {
      phases.push_back(std::make_unique<ConnPhase>(now - o.age));
      // Entering the phase at `now - o.age` makes the time spent in it exactly `o.age` when seen
      // from `now`.
      phases.back()->enter(o.phase, now - o.age);
      const auto* id = phases.back().get();
      auto in = cap.admit(id, *phases.back(), o.address, now);
      ASSERT_TRUE(in.admitted);
    }
    ConnPhase fresh(now);
    auto got = cap.admit(&fresh, fresh, c.from, now);
    // Starts from admitted or refused; the loop then replaces that with an index if one of the
    // open connections was named for eviction.
    int outcome = !got.admitted ? kRefused : kNone;
    for (std::size_t i = 0; i < phases.size(); ++i)
      if (got.evict == phases[i].get()) outcome = static_cast<int>(i);
    EXPECT_EQ(outcome, c.outcome);
    // An eviction swaps one connection for another and a refusal adds nothing, so the count grows
    // only for kNone: four open with one evicted is still four.
    EXPECT_EQ(cap.counted(), c.open.size() + (outcome == kNone ? 1 : 0));
  }
}

// With room for two, `a` (10s old) gives way to `c` and `b` (5s old) to `d`, although neither has
// left yet.
TEST(ConnectionCap, AnEvictedConnectionNoLongerCountsNorIsTakenTwice) {
  const auto now = Clock::now();
  ConnectionCap cap(2, 2);
  ConnPhase a(now - 10s), b(now - 5s), c(now), d(now);
  ASSERT_TRUE(cap.admit(&a, a, "x:1", now).admitted);
  ASSERT_TRUE(cap.admit(&b, b, "x:2", now).admitted);
  EXPECT_EQ(cap.admit(&c, c, "x:3", now).evict, &a);
  EXPECT_EQ(cap.counted(), 2u);
  // `a` has not gone yet, but makes no room again.
  EXPECT_EQ(cap.admit(&d, d, "x:4", now).evict, &b);
  // Both lost their place when they were evicted, so leaving now must not lower the count again:
  // it still stands for `c` and `d`.
  cap.leave(&a);
  cap.leave(&b);
  EXPECT_EQ(cap.counted(), 2u);
  cap.leave(&c);
  EXPECT_EQ(cap.counted(), 1u);
  ConnPhase e(now);
  EXPECT_EQ(cap.admit(&e, e, "x:5", now).evict, nullptr) << "room again";
  // After this only `d` is counted; the repeated leave must not take its place away too.
  cap.leave(&e);
  cap.leave(&e);  // once only
  EXPECT_EQ(cap.counted(), 1u);
}

// The default leaves the bus connections, the I/O threads' descriptors and
// the journal's files room under the soft limit the process started with.
TEST(ConnectionCap, DefaultIsTheSoftFileLimitLessTheRest) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The soft limit cannot be set above the hard one, so the 1024 rows need a hard limit of at
  // least that.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1024) GTEST_SKIP() << "hard limit";
  // The expected cap is the soft limit less the bus connections, three per thread and 256, but at
  // least 16. The last row comes to 300 - 32 - 12 - 256 = 0 and so gets 16.
  struct Case {
    rlim_t soft;
    std::size_t bus, threads, cap;
  } cases[] = {
      {1024, 32, 4, 1024 - 32 - 12 - 256},
      {1024, 200, 64, 1024 - 200 - 192 - 256},
      {512, 32, 1, 512 - 32 - 3 - 256},
      {300, 32, 4, 16},  // never fewer
  };
  for (const auto& c : cases) {
    // Only the soft limit changes: a lowered hard limit could not be raised again without
    // privileges.
    rlimit low = saved;
    low.rlim_cur = c.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(defaultConnectionCap(c.bus, c.threads), c.cap) << c.soft;
  }
  // Later tests in this process need the original limit back.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace tarnwick::server
