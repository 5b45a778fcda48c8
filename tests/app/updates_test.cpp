// The shared update list: freshness, generations, and one fetch for all the
// requests that miss it, with fetches driven by hand on one io_context.
#include "app/updates.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <vector>

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

PackageListPtr mapOf(dbus::UpdateMap m) {
  return std::make_shared<const PackageList>(
      PackageList{dbus::Updates{std::move(m), true, {}}, {}});
}

TEST(PackageUpdateCache, FreshForExactlyThreeHundredSeconds) {
  Clock::time_point now = Clock::now();
  PackageUpdateCache cache([&] { return now; });
  EXPECT_EQ(cache.get(), nullptr);

  auto empty = mapOf({});
  EXPECT_TRUE(cache.set(empty, cache.generation()));
  // An empty map is a valid answer: nothing pending.
  EXPECT_EQ(cache.get(), empty);
  now += 300s;
  EXPECT_EQ(cache.get(), empty);
  now += 1ns;
  EXPECT_EQ(cache.get(), nullptr);

  EXPECT_TRUE(cache.set(mapOf({{"a", "a;2;all;x"}}), cache.generation()));
  ASSERT_NE(cache.get(), nullptr);
  cache.invalidate();
  EXPECT_EQ(cache.get(), nullptr);
}

TEST(PackageUpdateCache, ListBegunBeforeAnInvalidateIsNotStored) {
  PackageUpdateCache cache;
  const auto begun = cache.generation();
  cache.invalidate();  // an update finished while the list was being fetched
  EXPECT_FALSE(cache.set(mapOf({{"a", "a;1;all;x"}}), begun));
  EXPECT_EQ(cache.get(), nullptr);
  // A fetch begun after it is stored as usual.
  auto fresh = mapOf({{"a", "a;2;all;x"}});
  EXPECT_TRUE(cache.set(fresh, cache.generation()));
  EXPECT_EQ(cache.get(), fresh);
}

// Fetches that end when the test says so.
class HandFetches {
 public:
  PackageUpdates::Fetch fetch() {
    return [this](SteadyTime deadline) { return run(deadline); };
  }
  std::size_t started() const { return pending_.size(); }
  SteadyTime deadline(std::size_t i) const { return pending_.at(i)->deadline; }
  void finish(std::size_t i, Result<PackageList> result) {
    pending_.at(i)->result.emplace(std::move(result));
    pending_.at(i)->timer->cancel();
  }

 private:
  struct Pending {
    SteadyTime deadline;
    std::unique_ptr<asio::steady_timer> timer;
    std::optional<Result<PackageList>> result;
  };
  asio::awaitable<Result<PackageList>> run(SteadyTime deadline) {
    auto p = std::make_shared<Pending>();
    p->deadline = deadline;
    p->timer =
        std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor, SteadyTime::max());
    pending_.push_back(p);
    (void)co_await p->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::move(*p->result);
  }
  std::vector<std::shared_ptr<Pending>> pending_;
};

// One request's load and what it got.
struct Load {
  std::optional<Result<PackageListPtr>> result;
};

asio::awaitable<void> loadInto(PackageUpdates& updates, SteadyTime deadline, Load& out,
                               bool forced) {
  out.result.emplace(co_await updates.load(deadline, forced));
}

Result<PackageList> complete(dbus::UpdateMap m) {
  return PackageList{dbus::Updates{std::move(m), true, {}}, {}};
}

class PackageUpdatesTest : public ::testing::Test {
 protected:
  void start(Load& out, SteadyTime deadline = SteadyTime::max(), bool forced = false) {
    asio::co_spawn(ioc, loadInto(updates, deadline, out, forced), asio::detached);
    poll();
  }
  void startForced(Load& out) { start(out, SteadyTime::max(), true); }
  // Runs the context until the load has its result or the time has passed.
  void runUntilDone(const Load& out, Clock::duration within = 1s) {
    const auto limit = Clock::now() + within;
    ioc.restart();
    while (!out.result && Clock::now() < limit) ioc.run_one_for(10ms);
  }
  void finish(std::size_t i, Result<PackageList> result) {
    fetches.finish(i, std::move(result));
    poll();
  }
  void poll() {
    // A context that ran out of work stays stopped until restarted.
    ioc.restart();
    ioc.poll();
  }

  asio::io_context ioc;
  HandFetches fetches;
  // The time the cache and the fetches' starts are measured by; it stands
  // still unless a test moves it.
  SteadyTime now = Clock::now();
  PackageUpdates updates{ioc.get_executor(), fetches.fetch(), [this] { return now; }};
};

TEST_F(PackageUpdatesTest, ConcurrentMissesShareOneFetch) {
  std::vector<Load> loads(5);
  for (auto& l : loads) start(l);
  ASSERT_EQ(fetches.started(), 1u);
  for (auto& l : loads) EXPECT_FALSE(l.result);
  finish(0, complete({{"a", "a;2;all;x"}}));
  for (auto& l : loads) {
    ASSERT_TRUE(l.result && l.result->ok());
    EXPECT_EQ(l.result->value(), updates.cached());  // the one map, shared
  }
  // Served from the cache from now on.
  Load later;
  start(later);
  EXPECT_EQ(fetches.started(), 1u);
  ASSERT_TRUE(later.result && later.result->ok());
  EXPECT_EQ(later.result->value()->updates.map.at("a"), "a;2;all;x");
}

TEST_F(PackageUpdatesTest, RequestAfterAnInvalidateDoesNotJoinTheEarlierFetch) {
  Load before, after;
  start(before);
  updates.invalidate();
  start(after);
  ASSERT_EQ(fetches.started(), 2u);

  // The earlier fetch ends last-but-one: its waiter gets its list, the cache
  // does not keep it.
  finish(0, complete({{"a", "a;1;all;x"}}));
  ASSERT_TRUE(before.result && before.result->ok());
  EXPECT_EQ(before.result->value()->updates.map.at("a"), "a;1;all;x");
  EXPECT_FALSE(after.result);
  EXPECT_EQ(updates.cached(), nullptr);

  finish(1, complete({}));
  ASSERT_TRUE(after.result && after.result->ok());
  EXPECT_TRUE(after.result->value()->updates.map.empty());
  EXPECT_EQ(updates.cached(), after.result->value());
}

TEST_F(PackageUpdatesTest, EachWaiterWaitsWithinItsOwnDeadline) {
  Load first, hurried;
  const auto firstDeadline = Clock::now() + 50s;
  start(first, firstDeadline);
  start(hurried, Clock::now() + 30ms);
  ASSERT_EQ(fetches.started(), 1u);
  // The fetch's own wait ends with the request that started it.
  EXPECT_EQ(fetches.deadline(0), firstDeadline);

  runUntilDone(hurried);
  ASSERT_TRUE(hurried.result);
  ASSERT_FALSE(hurried.result->ok());
  EXPECT_EQ(hurried.result->error().text(), "no list from PackageKit within the time limit");
  EXPECT_EQ(hurried.result->error().kind(), Error::Kind::Failed);
  EXPECT_FALSE(first.result);

  finish(0, complete({{"b", "b;1;all;x"}}));
  ASSERT_TRUE(first.result && first.result->ok());
  EXPECT_EQ(first.result->value()->updates.map.at("b"), "b;1;all;x");
}

TEST_F(PackageUpdatesTest, AWaiterDueJustBeforeTheFetchGetsTheFetchsOwnOutcome) {
  // Requests sent together reach the fetch in another order than they were
  // read: the one that joins may be due a few milliseconds before the one that
  // started it. It answers with what the fetch found, not a vaguer time-out.
  Load starter, joiner;
  const auto t0 = Clock::now();
  start(starter, t0 + 200ms);
  start(joiner, t0 + 190ms);
  ASSERT_EQ(fetches.started(), 1u);
  // Past the joiner's own deadline, the fetch still under way ...
  while (Clock::now() < t0 + 200ms) {
    ioc.restart();
    ioc.run_one_for(5ms);
  }
  EXPECT_FALSE(joiner.result);
  // ... then ends at its own with its error, which both get.
  finish(0, Error("create transaction: no reply in time", Error::Kind::Unavailable));
  for (Load* l : {&starter, &joiner}) {
    ASSERT_TRUE(l->result);
    ASSERT_FALSE(l->result->ok());
    EXPECT_EQ(l->result->error().text(), "create transaction: no reply in time");
    EXPECT_EQ(l->result->error().kind(), Error::Kind::Unavailable);
  }
}

TEST_F(PackageUpdatesTest, AFetchThatHangsHoldsNoRequestPastItsBudget) {
  Load starter;
  start(starter, Clock::now() + 20ms);
  runUntilDone(starter, 3s);
  ASSERT_TRUE(starter.result);
  ASSERT_FALSE(starter.result->ok());
  EXPECT_EQ(starter.result->error().text(), "no list from PackageKit within the time limit");
  // Still the same generation: the next request joins the hung fetch, and
  // gives up in time too.
  Load next;
  start(next, Clock::now() + 20ms);
  runUntilDone(next, 3s);
  ASSERT_TRUE(next.result);
  EXPECT_FALSE(next.result->ok());
  EXPECT_EQ(fetches.started(), 1u);
}

TEST_F(PackageUpdatesTest, FailuresAndCutShortListsReachEveryWaiterAndAreNotKept) {
  struct Case {
    const char* name;
    Result<PackageList> outcome;
    bool ok;
  };
  Case cases[] = {
      {"unreachable",
       Error("connect system bus: no such file or directory", Error::Kind::Unavailable), false},
      {"error reply", Error("PackageKit error: boom"), false},
      {"cut short", PackageList{dbus::Updates{{{"a", "a;1;all;x"}}, false, {}}, {}}, true},
  };
  std::size_t fetch = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Load one, two;
    start(one);
    start(two);
    ASSERT_EQ(fetches.started(), fetch + 1);
    const auto want = c.outcome;
    finish(fetch++, std::move(c.outcome));
    for (Load* l : {&one, &two}) {
      ASSERT_TRUE(l->result);
      ASSERT_EQ(l->result->ok(), c.ok);
      // The error as the fetch gave it, kind included.
      if (!c.ok) {
        EXPECT_EQ(l->result->error().text(), want.error().text());
        EXPECT_EQ(l->result->error().kind(), want.error().kind());
      }
    }
    EXPECT_EQ(updates.cached(), nullptr);
  }
}

TEST_F(PackageUpdatesTest, ForcedLoadsJoinTheFetchOrReuseOneBegunAMomentAgo) {
  // A fresh list in the cache: a plain load takes it, a forced one does not.
  Load first;
  start(first);
  finish(0, complete({{"a", "a;1;all;x"}}));
  ASSERT_TRUE(first.result && first.result->ok());
  now += PackageUpdates::kForcedReuse + 1s;
  Load cached;
  start(cached);
  EXPECT_EQ(fetches.started(), 1u);
  ASSERT_TRUE(cached.result && cached.result->ok());

  // Forced, with none under way nor a recent one: the cache is emptied and a
  // fetch started, which forced and plain loads alike then join.
  std::vector<Load> during(6);
  startForced(during[0]);
  EXPECT_EQ(updates.cached(), nullptr);
  for (std::size_t i = 1; i < during.size(); ++i) {
    if (i % 2 == 0)
      startForced(during[i]);
    else
      start(during[i]);
  }
  ASSERT_EQ(fetches.started(), 2u);
  now += 2s;
  finish(1, Error("PackageKit error: busy"));
  for (auto& l : during) {
    ASSERT_TRUE(l.result);
    ASSERT_FALSE(l.result->ok());
    EXPECT_EQ(l.result->error().text(), "PackageKit error: busy");
  }

  // Within 5 s of that fetch's start, a forced load gets its outcome, an
  // error too; at exactly 5 s still; a moment later it asks again.
  struct Case {
    const char* when;
    Clock::duration sinceStart;
    std::size_t fetchesAfter;
  } cases[] = {
      {"2 s after", 2s, 2},
      {"exactly 5 s after", PackageUpdates::kForcedReuse, 2},
      {"just past 5 s", PackageUpdates::kForcedReuse + 1ns, 3},
  };
  const SteadyTime begun = now - 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    now = begun + c.sinceStart;
    Load forced;
    startForced(forced);
    EXPECT_EQ(fetches.started(), c.fetchesAfter);
    if (c.fetchesAfter == 2) {
      ASSERT_TRUE(forced.result);
      EXPECT_EQ(forced.result->error().text(), "PackageKit error: busy");
    } else {
      EXPECT_FALSE(forced.result);
      finish(2, complete({{"a", "a;2;all;x"}}));
      ASSERT_TRUE(forced.result && forced.result->ok());
      EXPECT_EQ(updates.cached(), forced.result->value());
    }
  }

  // After an invalidate (a job ended), a recent fetch is out of date.
  updates.invalidate();
  Load afterJob;
  startForced(afterJob);
  EXPECT_EQ(fetches.started(), 4u);
}

}  // namespace
}  // namespace tarnwick::app
