// Client against the box's real systemd, and against a stand-in for
// property types and silences the real one never shows.
#include "systemd/client.hpp"

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dbus/connection.hpp"
#include "support/bus.hpp"

namespace tarnwick::systemd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runOnStrand;

// Each helper opens a client, makes one call, and closes it.
Result<UnitStatus> unitStatus(const std::string& name) {
  // Capturing the name by reference is sound here because runOnStrand blocks until the coroutine
  // has ended. A failed connect comes back as the same kind of error as a failed call, so tests
  // read both through error().
  return runOnStrand<Result<UnitStatus>>([&]() -> asio::awaitable<Result<UnitStatus>> {
    auto c = co_await Client::connect();
    if (!c.ok()) co_return c.error();
    co_return co_await (*c)->getUnitStatus(name);
  });
}

Result<TimerStatus> timerStatus(const std::string& name) {
  return runOnStrand<Result<TimerStatus>>([&]() -> asio::awaitable<Result<TimerStatus>> {
    auto c = co_await Client::connect();
    if (!c.ok()) co_return c.error();
    co_return co_await (*c)->getTimerStatus(name);
  });
}

// The method is chosen by its D-Bus name; anything other than StartUnit or StopUnit falls through
// to a restart.
Status action(const std::string& method, const std::string& name) {
  return runOnStrand<Status>([&]() -> asio::awaitable<Status> {
    auto c = co_await Client::connect();
    if (!c.ok()) co_return c.error();
    if (method == "StartUnit") co_return co_await (*c)->startUnit(name);
    if (method == "StopUnit") co_return co_await (*c)->stopUnit(name);
    co_return co_await (*c)->restartUnit(name);
  });
}

TEST(SystemdConnect, NoBusAtAddress) {
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick/bus");
  // Counted before the attempt, so that the comparison at the end shows whether a failed connect
  // left a descriptor open.
  const int fds = testing::openFdCount();
  auto r = unitStatus("tw-active.service");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "connect system bus: no such file or directory");
  EXPECT_EQ(testing::openFdCount(), fds);
}

TEST(SystemdConnect, MalformedAddress) {
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "nonsense");
  auto r = unitStatus("tw-active.service");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 is a starts-with test. Only the prefix is fixed; the wording after it is
  // left open, and is printed when the check fails.
  EXPECT_EQ(r.error().text().rfind("connect system bus: ", 0), 0u) << r.error().text();
}

TEST(SystemdConnect, EmptyAddressMeansDefaultSocket) {
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "");
  // Asks for the address without connecting, so this needs no bus on the host. A variable that is
  // set but empty must give the same result as the default, not an empty address.
  EXPECT_EQ(dbus::Connection::systemBusAddress(), "unix:path=/var/run/dbus/system_bus_socket");
}

// Covers the different ways a unit can be found. A unit that does not exist is still a successful
// result: its load state "not-found" tells it apart from a stopped one, since both read as
// inactive and dead.
TEST(SystemdUnitsBox, States) {
  if (testing::requireBox().empty()) return;
  struct Case {
    const char* name;
    const char* active;
    const char* sub;
    const char* load;
  } cases[] = {
      {"tw-active.service", "active", "running", "loaded"},
      {"tw-inactive.service", "inactive", "dead", "loaded"},  // found through LoadUnit
      {"tw-failing.service", "failed", "failed", "loaded"},
      {"tw-echo@one.service", "active", "running", "loaded"},
      {"tw-no-such-unit.service", "inactive", "dead", "not-found"},
  };
  for (const auto& c : cases) {
    auto r = unitStatus(c.name);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->activeState, c.active) << c.name;
    EXPECT_EQ(r->subState, c.sub) << c.name;
    EXPECT_EQ(r->loadState, c.load) << c.name;
  }
}

TEST(SystemdUnitsBox, RejectedNamesCarryGetUnitError) {
  if (testing::requireBox().empty()) return;
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      // LoadUnit's "is not valid" is dropped in favour of GetUnit's text.
      {"bad name", "get unit bad name: Unit bad name not loaded."},
      {"../x", "get unit ../x: Unit ../x not loaded."},
  };
  for (const auto& c : cases) {
    auto r = unitStatus(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.text);
    // The D-Bus error name is checked as well as the text, since it too must come from GetUnit and
    // not from the LoadUnit call that follows it.
    EXPECT_EQ(r.error().name(), "org.freedesktop.systemd1.NoSuchUnit");
  }
}

// An empty name means "the caller's own unit" to systemd; the box's systemd
// dies answering it for a caller outside its PID namespace. It is refused here
// without a call, and systemd goes on answering.
TEST(SystemdUnitsBox, AnEmptyNameIsNeverAsked) {
  if (testing::requireBox().empty()) return;
  auto unit = unitStatus("");
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error().text(), "get unit : an empty unit name is not valid");
  auto timer = timerStatus("");
  ASSERT_FALSE(timer.ok());
  EXPECT_EQ(timer.error().text(), "get unit : an empty unit name is not valid");
  // The three actions put the method name where the status calls put "get unit", so the expected
  // text is built from the method.
  for (const char* method : {"StartUnit", "StopUnit", "RestartUnit"}) {
    auto st = action(method, "");
    ASSERT_FALSE(st.ok()) << method;
    EXPECT_EQ(st.error().text(), std::string(method) + " : an empty unit name is not valid");
  }
  // Mixes an empty name with a valid one in a single batch, to show that the refusal stays with
  // its own entry and does not spoil the rest.
  auto states = runOnStrand<UnitStates>([]() -> asio::awaitable<UnitStates> {
    auto c = co_await Client::connect();
    // A failed connect yields empty lists, which the size assertion below turns into a test
    // failure before anything is indexed.
    if (!c.ok()) co_return UnitStates{};
    std::vector<std::string> services = {"", "tw-active.service"}, timers = {""};
    co_return co_await (*c)->getStates(services, timers);
  });
  // Results stand in the order of the names passed in: index 0 is the empty name, index 1 the
  // active service.
  ASSERT_EQ(states.services.size(), 2u);
  EXPECT_FALSE(states.services[0].ok());
  ASSERT_TRUE(states.services[1].ok()) << states.services[1].error().text();
  EXPECT_EQ(states.services[1]->activeState, "active");
  ASSERT_EQ(states.timers.size(), 1u);
  EXPECT_FALSE(states.timers[0].ok());

  // A fresh connection, made after all the refused names, shows that systemd is still alive to
  // answer.
  auto after = unitStatus("tw-active.service");
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->activeState, "active");
}

TEST(SystemdTimersBox, Numbers) {
  if (testing::requireBox().empty()) return;
  auto r = timerStatus("tw-calendar.timer");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->name, "tw-calendar.timer");
  EXPECT_EQ(r->activeState, "active");
  // "running" while the service it starts every two seconds has not exited.
  EXPECT_TRUE(r->subState == "waiting" || r->subState == "running") << r->subState;
  // systemd gives these times in microseconds since the epoch, so the seconds from time() are
  // multiplied by 1,000,000 to compare them.
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr)) * 1000000;
  // The windows are wide on purpose. The clock is read after the reply, so the next elapse may
  // already lie slightly in the past; 5 s back and 60 s ahead are allowed. The last trigger may be
  // up to 600 s old.
  EXPECT_GT(r->nextElapseUSecRealtime, now - 5'000'000);
  EXPECT_LT(r->nextElapseUSecRealtime, now + 60'000'000);
  EXPECT_GT(r->lastTriggerUSec, now - 600'000'000);
  EXPECT_LE(r->lastTriggerUSec, now + 5'000'000);

  auto idle = timerStatus("tw-idle.timer");
  ASSERT_TRUE(idle.ok()) << idle.error().text();
  EXPECT_EQ(idle->activeState, "inactive");
  EXPECT_EQ(idle->subState, "dead");
  // Zero stands for a timer that has not triggered.
  EXPECT_EQ(idle->lastTriggerUSec, 0u);

  // A service has no Timer interface: both reads fail, which is no error.
  auto svc = timerStatus("tw-active.service");
  ASSERT_TRUE(svc.ok()) << svc.error().text();
  EXPECT_EQ(svc->activeState, "active");
  EXPECT_EQ(svc->nextElapseUSecRealtime, 0u);
  EXPECT_EQ(svc->lastTriggerUSec, 0u);
}

TEST(SystemdActionsBox, StartReturnsWhileStillActivating) {
  if (testing::requireBox().empty()) return;
  // A steady clock, so that a change of the system time cannot distort the measured duration.
  auto t0 = std::chrono::steady_clock::now();
  auto st = action("StartUnit", "tw-slow.service");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The 3 s limit lies below the unit's 5 s start-up, so a client that waited for the job to
  // finish would fail here, while a slow machine still has room.
  EXPECT_LT(took, 3s);  // the unit needs 5 s to come up
  auto r = unitStatus("tw-slow.service");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->activeState, "activating");
  // Stops the start still under way, so that the unit is not left activating for whatever test
  // runs next.
  auto stop = action("StopUnit", "tw-slow.service");
  ASSERT_TRUE(stop.ok()) << stop.error().text();
}

TEST(SystemdActionsBox, RestartAndErrors) {
  if (testing::requireBox().empty()) return;
  auto st = action("RestartUnit", "tw-restart-target.service");
  EXPECT_TRUE(st.ok()) << st.error().text();

  // Two kinds of refusal: a well-formed name with no unit behind it, and a name systemd does not
  // accept at all. Both carry systemd's own text after the method and the unit name.
  auto missing = action("StartUnit", "tw-no-such-unit.service");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "StartUnit tw-no-such-unit.service: Unit tw-no-such-unit.service not found.");
  auto bad = action("StopUnit", "../x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "StopUnit ../x: Unit name ../x is not valid.");
}

TEST(SystemdClientBox, ManyRequestsAtOnce) {
  if (testing::requireBox().empty()) return;
  // Separate strands of one multi-threaded io_context, as the HTTP server runs
  // its connections: each client must stay on its own.
  asio::io_context ioc;
  constexpr int kClients = 24;
  // Atomic because the coroutines sit on different strands and may finish on different threads at
  // the same moment.
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    asio::co_spawn(
        asio::make_strand(ioc),
        [&]() -> asio::awaitable<void> {
          auto c = co_await Client::connect();
          if (!c.ok()) co_return;
          // The three units differ in active state but are all loaded, so one condition fits them.
          // A failed or mixed-up reply ends the coroutine early, and that client is then missing
          // from the count.
          for (const char* n : {"tw-active.service", "tw-failing.service", "tw-inactive.service"}) {
            auto r = co_await (*c)->getUnitStatus(n);
            if (!r.ok() || r->loadState != "loaded") co_return;
          }
          auto t = co_await (*c)->getTimerStatus("tw-calendar.timer");
          if (t.ok() && t->activeState == "active") ++ok;
        },
        asio::detached);
  }
  // The threads start after all the coroutines are queued; run() returns as soon as it has no
  // work, so starting them earlier could let them leave at once. With the calling thread, three
  // threads serve the 24 clients.
  std::thread a([&] { ioc.run(); }), b([&] { ioc.run(); });
  ioc.run();
  a.join();
  b.join();
  // Detached coroutines report nothing themselves, so this count is the only sign of a failure:
  // one client falling short gives 23.
  EXPECT_EQ(ok.load(), kClients);
}

// --- Stand-in systemd ----------------------------------------------------

TEST(SystemdStandIn, PropertyTypesAndReplyShapes) {
  // A private bus with its own peer, reached by pointing the address variable at it, so this test
  // needs no box. The variable is set before the first helper connects.
  testing::PrivateBus bus;
  bus.startPeer("systemd-odd");
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());

  // GetUnit fails, LoadUnit works; ActiveState is an int32: empty text.
  auto u = unitStatus("odd.service");
  // A property of the wrong type must not fail the whole call: the other two are still read, and
  // only the odd one is left empty.
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->activeState, "");
  EXPECT_EQ(u->subState, "weird");
  EXPECT_EQ(u->loadState, "loaded");

  // NextElapseUSecRealtime is a "u": 0; LastTriggerUSec fails: 0.
  auto t = timerStatus("odd.timer");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->nextElapseUSecRealtime, 0u);
  EXPECT_EQ(t->lastTriggerUSec, 0u);

  // An error reply without a text argument reads as its name.
  auto noarg = unitStatus("noarg.service");
  ASSERT_FALSE(noarg.ok());
  EXPECT_EQ(noarg.error().text(), "get unit noarg.service: Unit noarg.service not loaded.");

  // A job reply that is not an object path is a failure.
  auto st = action("RestartUnit", "odd.service");
  ASSERT_FALSE(st.ok());
  // Only the method and unit prefix is fixed, as the test is about the reply being refused, not
  // about how the refusal is worded.
  EXPECT_EQ(st.error().text().rfind("RestartUnit odd.service: ", 0), 0u) << st.error().text();
}

TEST(SystemdStandIn, CanceledCallOnSilentBusEndsPromptlyAndLeaksNothing) {
  testing::PrivateBus bus;
  bus.startPeer("silent");
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  // Taken once the bus and its peer are running, so that their descriptors are part of the
  // baseline and only what the clients leave behind shows up.
  const int fds = testing::openFdCount();
  using namespace asio::experimental::awaitable_operators;
  auto t0 = std::chrono::steady_clock::now();
  // Repeated so that a leak of one descriptor per call would add up to 20. The timers alone take
  // about 1 s (20 times 50 ms), well under the 5 s limit, which catches a cancelled call that
  // lingers.
  for (int i = 0; i < 20; ++i) {
    auto r = runOnStrand<int>([&]() -> asio::awaitable<int> {
      auto c = co_await Client::connect();
      if (!c.ok()) co_return -1;
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      // The operator cancels the loser and resumes only when both sides have ended. The index
      // tells which one won: 0 for the call, 1 for the timer. As the peer never replies, 1 is
      // expected; -1 would mean that the connect failed.
      auto which = co_await ((*c)->getUnitStatus("tw-active.service") ||
                             timer.async_wait(asio::use_awaitable));
      // The call is dropped, the client still closes cleanly.
      co_return static_cast<int>(which.index());
    });
    EXPECT_EQ(r, 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(testing::openFdCount(), fds);
}

// Unlike the race above, which throws the call's result away, this keeps it: a cancelled call must
// return an error Status, not let an exception escape.
TEST(SystemdStandIn, CancellationSignalEndsCallWithError) {
  testing::PrivateBus bus;
  bus.startPeer("silent");
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  auto r = runOnStrand<Status>([&]() -> asio::awaitable<Status> {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await Client::connect();
    if (!c.ok()) co_return c.error();
    asio::cancellation_signal cancel;
    // The timer uses the coroutine's own strand, so the signal is emitted on the strand where the
    // call runs; cancellation signals are not thread-safe. Its handler cannot run before the
    // coroutine suspends in the co_await below.
    asio::steady_timer timer(ex, 50ms);
    timer.async_wait(
        [&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    // Spawning the call separately gives it a slot of its own, so the signal reaches startUnit and
    // not the coroutine around it. That one goes on to pass the Status back.
    auto st =
        co_await asio::co_spawn(ex, (*c)->startUnit("tw-active.service"),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
    co_return st;
  });
  ASSERT_FALSE(r.ok());
  // The cancellation reads like any other failure, with the method and unit name in front of the
  // system's error text.
  EXPECT_EQ(r.error().text(), "StartUnit tw-active.service: operation canceled");
}

}  // namespace
}  // namespace tarnwick::systemd
