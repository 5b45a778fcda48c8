// The bound on bus connections: slots are taken, waited for in order, handed
// on, and given up at the deadline or on cancellation.
#include "dbus/slots.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::dbus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One party wanting a slot: when it asks (after `at`), how long it waits at
// most, how long it keeps a slot it got, and when it is canceled (0: never).
struct Party {
  std::chrono::milliseconds at;
  std::chrono::milliseconds patience;
  std::chrono::milliseconds holds;
  std::chrono::milliseconds canceledAt{0};
};

struct Outcome {
  std::string result;  // "got", or the error's text
  // Time from the start of the run to the answer, so it includes `at`: a party asking at 50 ms
  // with 200 ms of patience is turned away at about 250.
  std::chrono::milliseconds after{};
};

std::vector<Outcome> run(std::size_t limit, const std::vector<Party>& parties,
                         std::size_t* inUseAtEnd) {
  asio::io_context ioc;
  ConnectionSlots slots(limit);
  std::vector<Outcome> out(parties.size());
  std::vector<asio::cancellation_signal> cancels(parties.size());
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < parties.size(); ++i) {
    auto strand = asio::make_strand(ioc);
    auto body = [&, i, strand]() -> asio::awaitable<void> {
      const Party& p = parties[i];
      asio::steady_timer t(strand, p.at);
      co_await t.async_wait(asio::use_awaitable);
      co_await asio::this_coro::throw_if_cancelled(false);
      auto slot = co_await slots.Acquire(Clock::now() + p.patience);
      out[i] = {slot.ok() ? "got" : slot.error().text(),
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)};
      if (!slot.ok()) co_return;
      asio::steady_timer hold(strand, p.holds);
      boost::system::error_code ec;
      co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    asio::co_spawn(strand, body, asio::bind_cancellation_slot(cancels[i].slot(), asio::detached));
    if (parties[i].canceledAt.count() > 0) {
      auto t = std::make_shared<asio::steady_timer>(strand, parties[i].canceledAt);
      t->async_wait([&, i, t](boost::system::error_code) {
        cancels[i].emit(asio::cancellation_type::terminal);
      });
    }
  }
  std::thread other([&] { ioc.run(); });
  ioc.run();
  other.join();
  *inUseAtEnd = slots.inUse();
  return out;
}

TEST(ConnectionSlots, Table) {
  // Times in steps of 400 ms: an outcome comes no sooner than its timers
  // allow, and, with the time a loaded machine may take, well before the
  // next step that would make it a different one.
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Party> parties;
    std::vector<std::string> results;
    // Earliest and latest time of each outcome, in ms from the start.
    std::vector<std::pair<int, int>> when;
  } cases[] = {
      {"within the limit nobody waits",
       2,
       {{0ms, 4s, 1200ms}, {0ms, 4s, 1200ms}},
       {"got", "got"},
       {{0, 1000}, {0, 1000}}},
      {"past its deadline a waiter is told the bus is busy",
       1,
       {{0ms, 4s, 2400ms}, {200ms, 800ms, 0ms}},
       {"got", "bus busy"},
       {{0, 1000}, {1000, 2200}}},
      {"a freed slot goes to the one waiting",
       1,
       {{0ms, 4s, 800ms}, {200ms, 8s, 0ms}},
       {"got", "got"},
       {{0, 600}, {800, 2000}}},
      {"waiters are served in the order they came",
       1,
       {{0ms, 4s, 800ms}, {200ms, 8s, 800ms}, {400ms, 8s, 0ms}},
       {"got", "got", "got"},
       {{0, 600}, {800, 1590}, {1600, 3000}}},
      {"a canceled waiter leaves, the next one gets the slot",
       1,
       {{0ms, 4s, 2000ms}, {200ms, 8s, 0ms, 1200ms}, {400ms, 8s, 0ms}},
       {"got", "operation canceled", "got"},
       {{0, 1000}, {1200, 1900}, {2000, 3200}}},
  };
  for (const auto& c : cases) {
    std::size_t inUse = 99;
    auto out = run(c.limit, c.parties, &inUse);
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].result, c.results[i]) << c.name << ", party " << i;
      EXPECT_GE(out[i].after.count(), c.when[i].first) << c.name << ", party " << i;
      EXPECT_LE(out[i].after.count(), c.when[i].second) << c.name << ", party " << i;
    }
    EXPECT_EQ(inUse, 0u) << c.name << ": every slot given back";
  }
}

}  // namespace
}  // namespace tarnwick::dbus
