// readServiceLogs against the box's journal (tw-logger.service's fixed entries).
#include "journal/reader.hpp"

#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/box.hpp"
#include "support/run_on_strand.hpp"

namespace tarnwick::journal {
namespace {

namespace asio = boost::asio;

constexpr const char* kLogger = "tw-logger.service";
constexpr int kLoggerEntries = 166;

// EXPECT_TRUE lets the test go on after a failed read, and the caller gets an empty vector.
// Callers therefore assert the size before they index into it.
std::vector<LogEntry> mustRead(const std::string& unit, int n) {
  auto r = readServiceLogs(unit, n);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::vector<LogEntry>{};
}

TEST(JournalBox, LastNOldestFirst) {
  testing::boxName();
  auto e = mustRead(kLogger, 100);
  ASSERT_EQ(e.size(), 100u);
  EXPECT_EQ(e.front().message, "line 51");
  EXPECT_EQ(e.back().message, "line 150");
  for (std::size_t i = 0; i < e.size(); ++i) {
    // The newest 100 of 150 numbered lines begin at 150 - 100 + 1 = 51.
    EXPECT_EQ(e[i].message, "line " + std::to_string(51 + i));
    EXPECT_EQ(e[i].priority, 6);
    if (i) {
      // Equal stamps are allowed, since two entries may share a microsecond.
      EXPECT_GE(e[i].timestampUSec, e[i - 1].timestampUSec);
    }
  }
  // Microseconds, like the entries' stamps. time() drops the fraction of the second, so a fresh
  // entry can lie slightly past this value; the upper bound leaves five seconds for that.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) * 1000000;
  EXPECT_GT(e.back().timestampUSec, now - 3600LL * 1000000);
  EXPECT_LE(e.back().timestampUSec, now + 5000000);
}

TEST(JournalBox, CountOfOne) {
  testing::boxName();
  auto e = mustRead(kLogger, 1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].message, "line 150");
}

TEST(JournalBox, FewerThanNGivesAllWithTheirFields) {
  testing::boxName();
  auto e = mustRead(kLogger, 5000);
  ASSERT_EQ(e.size(), static_cast<std::size_t>(kLoggerEntries));
  // The first eight entries carry priorities 0 to 7 in order, so the index is also the expected
  // priority.
  for (int p = 0; p <= 7; ++p) {
    EXPECT_EQ(e[p].message, "priority " + std::to_string(p));
    EXPECT_EQ(e[p].priority, p);
  }
  struct Case {
    int index;
    std::string message;
    std::int64_t priority;
  } cases[] = {
      {8, "line without prefix", 6},    {9, "multi-line\nsecond line\nthird line", 5},
      {10, "invalid \xff byte", 4},  // raw bytes, not repaired
      {11, "invalid \xc3\x28 pair", 4}, {12, "no priority field", 6},
      {13, "non-numeric priority", 6},  {14, "", 6},  // no MESSAGE field at all
      {15, "native entries done", 6},   {16, "line 1", 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e[c.index].message, c.message) << c.index;
    EXPECT_EQ(e[c.index].priority, c.priority) << c.index;
  }
  // systemd's own lines about the unit are not the unit's.
  for (const auto& entry : e) EXPECT_EQ(entry.message.find("Started"), std::string::npos);
}

// A missing suffix, a trailing space, other case, an unknown unit and an empty name all count as a
// successful read with no entries, not as an error.
TEST(JournalBox, OnlyExactUnitMatches) {
  testing::boxName();
  for (const char* unit :
       {"tw-logger", "tw-logger.service ", "TW-LOGGER.SERVICE", "tw-no-such-unit.service", ""}) {
    auto r = readServiceLogs(unit, 10);
    ASSERT_TRUE(r.ok()) << unit << ": " << r.error().text();
    EXPECT_TRUE(r->empty()) << '"' << unit << "\" gave " << r->size();
  }
}

TEST(JournalBox, AsyncResumesOnCallersStrand) {
  testing::boxName();
  struct Out {
    Result<std::vector<LogEntry>> logs;
    bool onStrand = false;
  };
  // The coroutine captures the pool by reference, so the pool has to outlive it.
  asio::thread_pool pool(1);
  auto out = testing::runOnStrand<Out>([&pool]() -> asio::awaitable<Out> {
    auto ex = co_await asio::this_coro::executor;
    auto logs = co_await readServiceLogsAsync(pool.get_executor(), kLogger, 3);
    // target() gives null unless the executor holds exactly this strand type, so the dereference
    // relies on runOnStrand using a strand of an io_context. The check is made inside the
    // coroutine, right after the await, because the test's own thread could not tell where it
    // resumed.
    const bool here =
        ex.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
    co_return Out{std::move(logs), here};
  });
  ASSERT_TRUE(out.logs.ok()) << out.logs.error().text();
  ASSERT_EQ(out.logs->size(), 3u);
  EXPECT_EQ(out.logs->back().message, "line 150");
  EXPECT_TRUE(out.onStrand);
}

}  // namespace
}  // namespace tarnwick::journal
