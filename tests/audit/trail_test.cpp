// The audit trail's transport: entries become journal fields in a fixed
// order, and a journal that does not keep up costs entries, never a wait.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "audit/trail.hpp"

namespace tarnwick::audit {
namespace {

using namespace std::chrono_literals;

TEST(AuditFields, FixedOrderAndPriorityBySuccess) {
  Entry unit{Kind::Stop,
             false,
             "stop of a.service requested by ::1 failed (400): no",
             "UNIT",
             "a.service",
             "::1",
             "failed: no",
             {{"TARNWICK_STATUS", "400"}}};
  EXPECT_EQ(journalFields(unit),
            (std::vector<std::string>{"MESSAGE=stop of a.service requested by ::1 failed (400): no",
                                      "MESSAGE_ID=959fae65c20647c4b77c47d7dd8ab43a", "PRIORITY=3",
                                      "SYSLOG_IDENTIFIER=tarnwick", "TARNWICK_ACTION=stop",
                                      "UNIT=a.service", "TARNWICK_REMOTE=::1",
                                      "TARNWICK_RESULT=failed: no", "TARNWICK_STATUS=400"}));
  Entry refresh{Kind::Refresh, true, "m", "", "", "10.0.0.1", "accepted", {}};
  EXPECT_EQ(journalFields(refresh),
            (std::vector<std::string>{"MESSAGE=m", "MESSAGE_ID=ca4ccaf5bdaa40d986a74e2da0322528",
                                      "PRIORITY=6", "SYSLOG_IDENTIFIER=tarnwick",
                                      "TARNWICK_ACTION=refresh", "TARNWICK_REMOTE=10.0.0.1",
                                      "TARNWICK_RESULT=accepted"}));
  // Every kind has an id of its own.
  std::set<std::string_view> ids;
  for (auto k :
       {Kind::Start, Kind::Stop, Kind::Restart, Kind::Update, Kind::Refresh, Kind::JobOutcome})
    ids.insert(messageId(k));
  EXPECT_EQ(ids.size(), 6u);
}

// A journal whose socket is full blocks the sender; a stand-in sink that
// blocks until released shows what the trail does then, which a real journal
// cannot be made to show on demand.
TEST(AuditTrail, AStuckJournalCostsEntriesNotWaits) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::size_t sent = 0;
  std::vector<std::string> log;
  std::mutex logMu;
  {
    Trail trail(
        [&](const std::string& l) {
          std::lock_guard lock(logMu);
          log.push_back(l);
        },
        [&](const std::vector<std::string>&) {
          std::unique_lock lock(mu);
          entered = true;
          cv.notify_all();
          cv.wait(lock, [&] { return released; });
          ++sent;
          return 0;
        });
    trail.write(Entry{});
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return entered; });
    }
    for (std::size_t i = 0; i < Trail::kQueueLimit + 5; ++i) trail.write(Entry{});
    EXPECT_EQ(trail.dropped(), 5u);
    EXPECT_FALSE(trail.flush(10ms));
    {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
    EXPECT_TRUE(trail.flush(30s));
  }
  EXPECT_EQ(sent, Trail::kQueueLimit + 1);
  std::lock_guard lock(logMu);
  EXPECT_EQ(
      log,
      (std::vector<std::string>{"audit: 5 journal entries dropped: the journal does not keep up"}));
}

TEST(AuditTrail, AFailingJournalIsReportedOnceUntilItWorksAgain) {
  std::vector<std::string> log;
  std::vector<int> answers = {-11, -11, 0, -32};
  std::size_t next = 0;
  Trail trail([&](const std::string& l) { log.push_back(l); },
              [&](const std::vector<std::string>&) { return answers[next++]; });
  for (std::size_t i = 0; i < answers.size(); ++i) {
    trail.write(Entry{});
    ASSERT_TRUE(trail.flush(30s));
  }
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("audit: journal: ", 0), 0u) << log[0];
  EXPECT_NE(log[0], log[1]);
}

// A flush waits for what the writer says about an entry too: the report of a
// failing journal is written before the flush returns (at shutdown the
// process ends right after it).
TEST(AuditTrail, AFlushWaitsForTheReportOfTheEntryBeingSent) {
  std::mutex mu;
  std::condition_variable cv;
  bool reporting = false;
  bool release = false;
  Trail trail(
      [&](const std::string&) {
        std::unique_lock lock(mu);
        reporting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      },
      [](const std::vector<std::string>&) { return -11; });
  trail.write(Entry{});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return reporting; }));
  }
  EXPECT_FALSE(trail.flush(200ms));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(trail.flush(30s));
}

}  // namespace
}  // namespace tarnwick::audit
