// Many units read at once (Client::getStates) against the box's real
// systemd: each answer must be the one the unit-by-unit reads give, for every
// kind of name an operator can put in the configuration. (Not the empty name:
// systemd takes it as "the caller's own unit", and the box's systemd 252 dies
// answering that for a caller outside its PID namespace.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bus.hpp"
#include "systemd/client.hpp"

namespace tarnwick::systemd {
namespace {

namespace asio = boost::asio;
using testing::runOnStrand;

const std::vector<std::string> kServices = {
    "tw-active.service",
    "tw-inactive.service",
    "tw-failing.service",
    "tw-slow.service",
    "tw-echo@one.service",
    "tw-logger.service",
    "tw-restart-target.service",
    "tw-calendar.service",  // started every 2 s by its timer
    "tw-missing.service",   // no unit file
    "tw-echo@.service",     // a template: systemd refuses to load it
    "bad name.service",     // invalid
    "tw-active",            // no type
    "tw-active.nosuchtype",
    "tw-idle.timer",        // a timer in the service list
    "tw-active.service",    // twice
    "tw-echo@two.service",  // an instance never started
    "a@b@c.service",
};
const std::vector<std::string> kTimers = {
    "tw-calendar.timer", "tw-idle.timer", "tw-missing.timer", "tw-echo@.timer", "bad name.timer",
    "tw-active.service",  // a service in the timer list
    "tw-calendar.timer",
};

struct Reads {
  std::vector<Result<UnitStatus>> services;
  std::vector<Result<TimerStatus>> timers;
};

// The per-unit reads, over one connection as the endpoints make them.
Reads oneByOne() {
  return runOnStrand<Reads>([]() -> asio::awaitable<Reads> {
    Reads out;
    auto c = co_await Client::connect();
    if (!c.ok()) co_return out;
    for (const auto& n : kServices) out.services.push_back(co_await (*c)->getUnitStatus(n));
    for (const auto& n : kTimers) out.timers.push_back(co_await (*c)->getTimerStatus(n));
    co_return out;
  });
}

UnitStates atOnce() {
  return runOnStrand<UnitStates>([]() -> asio::awaitable<UnitStates> {
    auto c = co_await Client::connect();
    if (!c.ok()) co_return UnitStates{};
    co_return co_await (*c)->getStates(kServices, kTimers);
  });
}

std::string text(const Result<UnitStatus>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  return r->name + " " + r->activeState + "/" + r->subState + " " + r->loadState;
}

std::string text(const Result<TimerStatus>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  return r->name + " " + r->activeState + "/" + r->subState + " " +
         std::to_string(r->nextElapseUSecRealtime) + " " + std::to_string(r->lastTriggerUSec);
}

TEST(SystemdStatesBox, AtOnceGivesWhatUnitByUnitGives) {
  if (testing::requireBox().empty()) return;
  // tw-calendar moves every 2 s: its answer must match the reads just before
  // or just after.
  Reads before = oneByOne();
  UnitStates fast = atOnce();
  Reads after = oneByOne();
  ASSERT_EQ(before.services.size(), kServices.size());
  ASSERT_EQ(fast.services.size(), kServices.size());
  ASSERT_EQ(fast.timers.size(), kTimers.size());
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    SCOPED_TRACE("service \"" + kServices[i] + "\"");
    std::string got = text(fast.services[i]);
    EXPECT_TRUE(got == text(before.services[i]) || got == text(after.services[i]))
        << got << "\nbefore: " << text(before.services[i])
        << "\nafter:  " << text(after.services[i]);
  }
  for (std::size_t i = 0; i < kTimers.size(); ++i) {
    SCOPED_TRACE("timer \"" + kTimers[i] + "\"");
    std::string got = text(fast.timers[i]);
    EXPECT_TRUE(got == text(before.timers[i]) || got == text(after.timers[i]))
        << got << "\nbefore: " << text(before.timers[i]) << "\nafter:  " << text(after.timers[i]);
  }
  // The table is not vacuous: real states, real placeholders' causes, real times.
  EXPECT_EQ(text(fast.services[0]), "tw-active.service active/running loaded");
  EXPECT_EQ(text(fast.services[8]), "tw-missing.service inactive/dead not-found");
  EXPECT_FALSE(fast.services[9].ok());
  EXPECT_FALSE(fast.services[10].ok());
  ASSERT_TRUE(fast.timers[0].ok());
  EXPECT_GT(fast.timers[0]->nextElapseUSecRealtime, 0u);
  EXPECT_GT(fast.timers[0]->lastTriggerUSec, 0u);
}

TEST(SystemdStatesBox, EmptyListsAndAClosedClient) {
  if (testing::requireBox().empty()) return;
  auto none = runOnStrand<UnitStates>([]() -> asio::awaitable<UnitStates> {
    auto c = co_await Client::connect();
    if (!c.ok()) co_return UnitStates{};
    co_return co_await (*c)->getStates({}, {});
  });
  EXPECT_TRUE(none.services.empty());
  EXPECT_TRUE(none.timers.empty());

  auto closed = runOnStrand<UnitStates>([]() -> asio::awaitable<UnitStates> {
    auto c = co_await Client::connect();
    if (!c.ok()) co_return UnitStates{};
    (*c)->close();
    std::vector<std::string> services(1, "tw-active.service"), timers(1, "tw-idle.timer");
    co_return co_await (*c)->getStates(services, timers);
  });
  ASSERT_EQ(closed.services.size(), 1u);
  ASSERT_EQ(closed.timers.size(), 1u);
  EXPECT_FALSE(closed.services[0].ok());
  EXPECT_FALSE(closed.timers[0].ok());
}

}  // namespace
}  // namespace tarnwick::systemd
