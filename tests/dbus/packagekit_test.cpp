// PackageKitClient against the box's real PackageKit (apt and dummy backends),
// and against a stand-in for the faults the real daemon never shows.
#include "dbus/packagekit.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dbus/connection.hpp"
#include "dbus_support.hpp"
#include "support/box.hpp"

namespace tarnwick::dbus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::runOnStrand;

// Maps a package name to the ID of its update, whose first field repeats the name and whose second
// is the new version. This is the state after reset-packages, so a test that upgrades or installs
// something has to restore it, or the exact comparison with this map fails in a later test.
const UpdateMap kBoxUpdates = {
    {"tw-pkg-alpha", "tw-pkg-alpha;2.0;all;tarnwick-box-"},
    {"tw-pkg-beta", "tw-pkg-beta;1.1;all;tarnwick-box-"},
    {"tw-pkg+plus", "tw-pkg+plus;1.5;all;tarnwick-box-"},
};

Result<Updates> getUpdates(Clock::time_point deadline = Clock::time_point::max()) {
  return runOnStrand<Result<Updates>>([&]() -> asio::awaitable<Result<Updates>> {
    auto c = co_await NewPackageKitClient();
    if (!c.ok()) co_return c.error();
    // An error here means that the call failed. A list that was cut short comes back as a success
    // with complete set to false, so callers check both.
    co_return co_await (*c)->GetUpdates(deadline);
  });
}

// (A named helper: GCC 12 trips over braced string lists inside co_await.)
std::vector<std::string> idList(const std::string& id) {
  return {id};
}

// Puts the box's packages and backend back as the other tests expect them.
struct BoxRestore {
  // Runs on an early return from a failed ASSERT too. The checks are EXPECTs, so the packages are
  // reset even when switching the backend back fails.
  ~BoxRestore() {
    EXPECT_EQ(testing::boxCommand("backend", {"apt"}), 0);
    EXPECT_EQ(testing::boxCommand("reset-packages"), 0);
  }
};

// The coroutine refers to names in this frame, which is sound because runOnStrand does not return
// before the coroutine has ended.
Result<Installed> resolveInstalled(std::vector<std::string> names) {
  return runOnStrand<Result<Installed>>([&]() -> asio::awaitable<Result<Installed>> {
    auto c = co_await NewPackageKitClient();
    if (!c.ok()) co_return c.error();
    co_return co_await (*c)->ResolveInstalled(names);
  });
}

TEST(PackageKitBox, InstalledVersionsAndTheSecurityMark) {
  if (testing::requireBox().empty()) return;
  // Declared after the box check, so that no box command is run when there is no box.
  BoxRestore restore;
  // Two of the four names are installed. The one not yet installed and the one that does not exist
  // are left out of the result without making it an error or incomplete.
  auto before = resolveInstalled({"tw-pkg-alpha", "tw-pkg-sec", "tw-pkg-nosuch", "tw-pkg+plus"});
  ASSERT_TRUE(before.ok()) << before.error().text();
  EXPECT_TRUE(before->complete);
  // Only the installed ones, each with its installed (not its new) version.
  EXPECT_EQ(before->versions, (InstalledMap{{"tw-pkg-alpha", "1.0"}, {"tw-pkg+plus", "1.0"}}));
  // The baseline for the second half: as long as tw-pkg-sec is not installed, no update carries
  // the security mark.
  auto plain = getUpdates();
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_TRUE(plain->security.empty());

  // Installing the old version 1.0 turns the repository's 1.1 into an available update, which is
  // what the security mark needs to show up.
  ASSERT_EQ(testing::boxCommand("exec", {"dpkg", "-i", "/srv/pkrepo/tw-pkg-sec_1.0_all.deb"}), 0);
  auto after = resolveInstalled({"tw-pkg-sec"});
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->versions, (InstalledMap{{"tw-pkg-sec", "1.0"}}));
  auto withSecurity = getUpdates();
  ASSERT_TRUE(withSecurity.ok()) << withSecurity.error().text();
  // The package appears in both places: in the map with its ID, like other updates, and by name in
  // the security set.
  EXPECT_EQ(withSecurity->map.at("tw-pkg-sec"), "tw-pkg-sec;1.1;all;debian-box-security-");
  EXPECT_EQ(withSecurity->security, (std::set<std::string>{"tw-pkg-sec"}));
}

TEST(PackageKitBox, GetUpdatesAptListsRealIDs) {
  if (testing::requireBox().empty()) return;
  auto r = getUpdates();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(r->map, kBoxUpdates);
  // The version is the second field of the ID: "tw-pkg-alpha;2.0;all;tarnwick-box-" gives "2.0".
  EXPECT_EQ(packageIDVersion(r->map.at("tw-pkg-alpha")), "2.0");
}

// Accepted (and authorized) by PackageKit; the watch is dropped at once.
Status refreshCache() {
  return runOnStrand<Status>([]() -> asio::awaitable<Status> {
    auto c = co_await NewPackageKitClient();
    if (!c.ok()) co_return c.error();
    auto w = co_await (*c)->RefreshCacheWatched(false);
    if (!w.ok()) co_return w.error();
    co_return Status();
  });
}

TEST(PackageKitBox, RefreshCache) {
  if (testing::requireBox().empty()) return;
  auto st = refreshCache();
  EXPECT_TRUE(st.ok()) << st.error().text();
}

TEST(PackageKitBox, UpdatePackagesWatchedUpgradesAndFinishes) {
  if (testing::requireBox().empty()) return;
  BoxRestore restore;
  auto exitCode =
      runOnStrand<Result<std::uint32_t>>([]() -> asio::awaitable<Result<std::uint32_t>> {
        auto c = co_await NewPackageKitClient();
        if (!c.ok()) co_return c.error();
        auto w = co_await (*c)->UpdatePackagesWatched(idList("tw-pkg-beta;1.1;all;tarnwick-box-"));
        if (!w.ok()) co_return w.error();
        // An accepted update can come without a watch, as it does for an empty list, so the
        // pointer is checked before it is used.
        if (!w->watch) co_return Error("no watch");
        // Authorization is reported beside the call's own result: w can be ok while authorized
        // holds an error.
        if (!w->authorized) co_return w->authorized.error();
        // The client gave its connection to the watch.
        auto again = co_await (*c)->RefreshCacheWatched(false);
        if (again.ok()) co_return Error("client still usable after handing over its connection");
        // Waits for the transaction to finish, for at most 60 s, and yields PackageKit's exit
        // code.
        co_return co_await w->watch->WaitFinished(60s);
      });
  ASSERT_TRUE(exitCode.ok()) << exitCode.error().text();
  EXPECT_EQ(*exitCode, 1u);  // PK_EXIT_ENUM_SUCCESS
  // A fresh query shows that only the requested package was upgraded: beta has left the list and
  // alpha is still on it.
  auto after = getUpdates();
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->map.count("tw-pkg-beta"), 0u);
  EXPECT_EQ(after->map.count("tw-pkg-alpha"), 1u);
}

TEST(PackageKitBox, UpdatePackagesIsAcceptedAndUpgrades) {
  if (testing::requireBox().empty()) return;
  BoxRestore restore;
  auto st = runOnStrand<Status>([]() -> asio::awaitable<Status> {
    auto c = co_await NewPackageKitClient();
    if (!c.ok()) co_return c.error();
    auto w = co_await (*c)->UpdatePackagesWatched(idList("tw-pkg-alpha;2.0;all;tarnwick-box-"));
    if (!w.ok()) co_return w.error();
    co_return w->authorized;  // the watch and its connection end here
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  // Accepted and authorized only; the upgrade itself finishes inside PackageKit
  // shortly after, though the caller's connection is gone.
  bool gone = false;
  // Polls up to 50 times with 200 ms between queries, so the upgrade gets at least 10 s, and stops
  // as soon as alpha is no longer offered.
  for (int i = 0; i < 50 && !gone; ++i) {
    std::this_thread::sleep_for(200ms);
    auto r = getUpdates();
    ASSERT_TRUE(r.ok()) << r.error().text();
    gone = r->map.count("tw-pkg-alpha") == 0;
  }
  EXPECT_TRUE(gone);
}

TEST(PackageKitBox, DummyBackend) {
  if (testing::requireBox().empty()) return;
  BoxRestore restore;
  ASSERT_EQ(testing::boxCommand("backend", {"dummy"}), 0);
  auto r = getUpdates();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->complete);
  // Without this check an empty list would pass, as the loop below would have nothing to look at.
  EXPECT_FALSE(r->map.empty());
  for (const auto& [name, id] : r->map) {
    // The dummy backend's packages are not fixed here, so only the form is checked: each key is
    // the name field of its own ID, and the version field is filled.
    EXPECT_EQ(packageIDName(id), name);
    EXPECT_FALSE(packageIDVersion(id).empty()) << id;
  }
}

TEST(PackageKitBox, RefusingBackendFailsTheCalls) {
  if (testing::requireBox().empty()) return;
  BoxRestore restore;
  ASSERT_EQ(testing::boxCommand("backend", {"test_nop"}), 0);
  auto r = getUpdates();
  ASSERT_FALSE(r.ok());
  // The two calls word a refusal differently: GetUpdates puts its own name in front of the
  // daemon's message, while the refresh below passes the message on as it is.
  EXPECT_EQ(r.error().text(), "GetUpdates: GetUpdates not supported by backend");

  auto st = refreshCache();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "RefreshCache not supported by backend");
}

TEST(PackageKitBox, UnknownPackageReportsErrorCode) {
  if (testing::requireBox().empty()) return;
  auto w = runOnStrand<Result<std::uint32_t>>([]() -> asio::awaitable<Result<std::uint32_t>> {
    auto c = co_await NewPackageKitClient();
    if (!c.ok()) co_return c.error();
    auto watch = co_await (*c)->UpdatePackagesWatched(idList("tw-pkg-nope;9.9;all;tarnwick-box-"));
    if (!watch.ok()) co_return watch.error();
    co_return co_await watch->watch->WaitFinished(30s);
  });
  ASSERT_FALSE(w.ok());
  // rfind with position 0 tests for a prefix. The daemon's own details follow it and are not
  // compared.
  EXPECT_EQ(w.error().text().rfind("PackageKit error: ", 0), 0u) << w.error().text();
}

TEST(PackageKitBox, StoppedDaemonEveryCallEndsByTheDeadline) {
  if (testing::requireBox().empty()) return;
  testing::StoppedPackageKit stopped;
  ASSERT_TRUE(stopped.ok);
  using namespace asio::experimental::awaitable_operators;
  // Gives the three calls one signature so that a single loop can check them. Their values are
  // dropped and only success or the error is kept.
  struct Case {
    const char* name;
    // The lambdas are coroutines that take the client by reference, so the client must live until
    // the call has ended. The loop below keeps it in the awaiting coroutine for that long.
    std::function<asio::awaitable<Status>(PackageKitClient&, Clock::time_point)> call;
  } cases[] = {
      {"GetUpdates",
       [](PackageKitClient& c, Clock::time_point d) -> asio::awaitable<Status> {
         auto r = co_await c.GetUpdates(d);
         co_return r.ok() ? Status() : Status(r.error());
       }},
      {"RefreshCacheWatched",
       [](PackageKitClient& c, Clock::time_point d) -> asio::awaitable<Status> {
         auto r = co_await c.RefreshCacheWatched(false, d);
         co_return r.ok() ? Status() : Status(r.error());
       }},
      {"UpdatePackagesWatched",
       [](PackageKitClient& c, Clock::time_point d) -> asio::awaitable<Status> {
         auto r = co_await c.UpdatePackagesWatched(idList("tw-pkg-beta;1.1;all;tarnwick-box-"), d);
         co_return r.ok() ? Status() : Status(r.error());
       }},
  };
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    auto st = runOnStrand<Status>([&]() -> asio::awaitable<Status> {
      // One deadline covers both opening the client and the call, so the whole attempt should end
      // about 1 s after the start. The 3 s bound leaves room for a slow machine.
      const auto deadline = Clock::now() + 1s;
      auto pk = co_await NewPackageKitClient(deadline);
      if (!pk.ok()) co_return pk.error();
      // A guard, so that a call that ignores the deadline fails instead of hanging.
      asio::steady_timer guard(co_await asio::this_coro::executor, 10s);
      // The operator finishes with whichever side completes first and cancels the other. Index 0
      // is the call and index 1 the guard.
      auto r = co_await (c.call(**pk, deadline) || guard.async_wait(asio::use_awaitable));
      if (r.index() == 1) co_return Error("still waiting after 10 s");
      co_return std::get<0>(r);
    });
    EXPECT_LT(Clock::now() - t0, 3s) << c.name;
    ASSERT_FALSE(st.ok()) << c.name;
    // The three calls share the same text because each first has to create a transaction, and a
    // stopped daemon does not answer even that.
    EXPECT_EQ(st.error().text(), "create transaction: no reply in time") << c.name;
    EXPECT_EQ(st.error().kind(), Error::Kind::Unavailable) << c.name;
  }
}

TEST(PackageKitBox, NoBusAtAddress) {
  // Needs no box, unlike the other tests of this group: the attempt fails at the socket path,
  // before any daemon is involved.
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick/bus");
  auto r = getUpdates();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "connect system bus: no such file or directory");
}

// --- A bus without PackageKit, and a stand-in PackageKit ------------------

TEST(PackageKitStandIn, NoDaemonFailsAtCreateTransaction) {
  // The bus runs but no peer is started on it, so connecting succeeds and the first call to
  // PackageKit is what fails.
  testing::PrivateBus bus;
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  auto r = getUpdates();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "create transaction: The name org.freedesktop.PackageKit was not provided by any "
            ".service files");
  // The step is put in front of the text only; the name stays the D-Bus one, so code can still
  // tell errors apart by it.
  EXPECT_EQ(r.error().name(), "org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST(PackageKitStandIn, EmptyUpdateSendsNothing) {
  // Any call on this bus would fail: success proves nothing was sent.
  testing::PrivateBus bus;
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  auto r = runOnStrand<Status>([]() -> asio::awaitable<Status> {
    auto c = co_await NewPackageKitClient();
    if (!c.ok()) co_return c.error();
    // An empty list is a success with a null watch, so callers must test the watch before waiting
    // on it.
    auto w = co_await (*c)->UpdatePackagesWatched({});
    if (!w.ok()) co_return w.error();
    if (w->watch) co_return Error("expected no watch");
    co_return Status();
  });
  EXPECT_TRUE(r.ok()) << r.error().text();
}

TEST(PackageKitStandIn, NeverFinishedEndsAtDeadlineWithWhatCame) {
  testing::PrivateBus bus;
  bus.startPeer("pk-never-finish");
  // Set before the client is made and declared after the bus, so it is undone before the bus it
  // points to goes away.
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  auto t0 = Clock::now();
  auto r = getUpdates(Clock::now() + 1500ms);
  auto took = Clock::now() - t0;
  // Reaching the deadline is not an error: what arrived is returned and marked as incomplete.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->complete);
  // Empty IDs, ";..." IDs, other paths, other names and short signals add nothing;
  // a non-text ID reads as empty; the later beta wins.
  EXPECT_EQ(r->map, (UpdateMap{{"alpha", "alpha;1.0;all;x"}, {"beta", "beta;1.1;all;x"}}));
  // The lower bound, 100 ms short of the deadline, shows that the call waited for more signals
  // instead of giving up early.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);
}

TEST(PackageKitStandIn, BurstOfSignalsBeforeReplyLosesNothing) {
  testing::PrivateBus bus;
  bus.startPeer("pk-burst");  // 1000 Package signals before the GetUpdates reply
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  auto r = getUpdates(Clock::now() + 20s);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->complete);
  // The 1000 signals name each of 500 packages twice. For k = 7, signals 7 and 507 carry versions
  // 1.7 and 1.507, and 1.507 must remain. A lost or reordered signal would leave an older version
  // or a smaller map.
  ASSERT_EQ(r->map.size(), 500u);
  // Signal i names pkg(i % 500) with version 1.i: order kept means the later wins.
  for (int k = 0; k < 500; ++k)
    EXPECT_EQ(r->map["pkg" + std::to_string(k)],
              "pkg" + std::to_string(k) + ";1." + std::to_string(k + 500) + ";all;x");
}

TEST(PackageKitStandIn, ErrorCodeSignals) {
  // The last two cases keep two forms apart: one says "(unknown)" in place of details, the other
  // has the prefix with nothing after it.
  struct Case {
    const char* mode;
    const char* text;
  } cases[] = {
      {"pk-error", "PackageKit error: boom details"},
      {"pk-error-unknown", "PackageKit error (unknown)"},
      {"pk-error-nonstring", "PackageKit error: "},
  };
  for (const auto& c : cases) {
    // Each mode gets a bus and peer of its own, so nothing from one case reaches the next.
    testing::PrivateBus bus;
    bus.startPeer(c.mode);
    testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
    auto r = getUpdates(Clock::now() + 20s);
    ASSERT_FALSE(r.ok()) << c.mode;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(PackageKitStandIn, LostConnectionReturnsWhatCame) {
  testing::PrivateBus bus;
  bus.startPeer("pk-die");  // two Package signals, then the peer exits
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  // The peer going away is not the connection going away: that takes the bus.
  auto r = runOnStrand<Result<Updates>>([&]() -> asio::awaitable<Result<Updates>> {
    auto c = co_await NewPackageKitClient();
    if (!c.ok()) co_return c.error();
    asio::steady_timer kill(co_await asio::this_coro::executor, 700ms);
    // The handler ignores its error code, so the daemon is also stopped when the call ends first
    // and destroying the timer cancels the wait. The bus outlives runOnStrand, so the reference
    // stays valid.
    kill.async_wait([&](boost::system::error_code) { bus.stopDaemon(); });
    co_return co_await (*c)->GetUpdates(Clock::now() + 20s);
  });
  // Being cut off is treated like a deadline: the two packages received so far are a success with
  // complete set to false.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->map, (UpdateMap{{"alpha", "alpha;1.0;all;x"}, {"gamma", "gamma;3.0;all;x"}}));
}

TEST(PackageKitStandIn, WatchSeesErrorThenFinished) {
  struct Case {
    const char* mode;
    bool ok;
  } cases[] = {{"pk-watch-ok", true}, {"pk-watch-error", false}};
  for (const auto& c : cases) {
    testing::PrivateBus bus;
    bus.startPeer(c.mode);
    testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
    auto r = runOnStrand<Result<std::uint32_t>>([]() -> asio::awaitable<Result<std::uint32_t>> {
      auto pk = co_await NewPackageKitClient();
      if (!pk.ok()) co_return pk.error();
      auto w = co_await (*pk)->UpdatePackagesWatched(idList("alpha;2.0;all;x"));
      if (!w.ok()) co_return w.error();
      co_return co_await w->watch->WaitFinished(10s);
    });
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, 1u);
    } else {
      // An error signal decides the outcome: the wait returns its text as an error instead of an
      // exit code.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "PackageKit error: refused");
    }
  }
}

// The watch's signals are queued by its connection's reader, on the executor
// the connection was opened on: a wait from any other executor would race that
// reader and could miss the transaction's last signal, so it is refused.
TEST(PackageKitStandIn, AWatchIsAwaitedOnlyOnItsConnectionsExecutor) {
  testing::PrivateBus bus;
  bus.startPeer("pk-watch-ok");
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  // Two contexts, both run by the test's own thread and one at a time, so the steps below cannot
  // overlap.
  asio::io_context home;
  asio::io_context elsewhere;
  // Declared after the contexts and so destroyed before them, as the watch's connection lives on
  // home.
  std::unique_ptr<TransactionWatch> watch;
  std::string why = "not made";
  asio::co_spawn(
      home,
      [&]() -> asio::awaitable<void> {
        auto pk = co_await NewPackageKitClient();
        if (!pk.ok()) {
          why = pk.error().text();
        } else if (auto w = co_await (*pk)->UpdatePackagesWatched(idList("alpha;2.0;all;x"));
                   !w.ok()) {
          why = w.error().text();
        } else {
          // Moved out of the coroutine so that the watch outlives the client and the coroutine
          // that made it.
          watch = std::move(w->watch);
        }
        // The connection keeps waiting for input; the test goes on meanwhile.
        home.stop();
      },
      asio::detached);
  // Returns because the coroutine stops the context; the connection's pending read would otherwise
  // keep it running.
  home.run();
  ASSERT_TRUE(watch) << why;

  std::optional<Result<std::uint32_t>> off;
  asio::co_spawn(
      elsewhere, [&]() -> asio::awaitable<void> { off.emplace(co_await watch->WaitFinished(10s)); },
      asio::detached);
  // Home is not running at this point, so the refusal has to come from the wait itself, without
  // any help from the connection's reader.
  elsewhere.run();
  ASSERT_TRUE(off.has_value());
  ASSERT_FALSE(off->ok());
  EXPECT_EQ(off->error().text(), "transaction watch awaited off its connection's executor");

  std::optional<Result<std::uint32_t>> on;
  // A stopped context returns from run() at once until it is restarted.
  home.restart();
  // The same watch is used again, now on its own executor: the refused wait must not have used it
  // up or lost the signals queued for it.
  asio::co_spawn(
      watch->executor(),
      [&]() -> asio::awaitable<void> { on.emplace(co_await watch->WaitFinished(10s)); },
      asio::detached);
  home.run();
  ASSERT_TRUE(on.has_value());
  ASSERT_TRUE(on->ok()) << on->error().text();
  EXPECT_EQ(**on, 1u);
}

TEST(PackageKitStandIn, AcceptedOnlyOnceAuthorized) {
  // The watched call returns once the transaction has left the authorization
  // stage, or the wait for that has ended. An update that was sent gets its
  // watch either way, beside the wait's outcome, and the watch sees every
  // signal the wait saw; a refresh that was not authorized is the call's error.
  struct Case {
    // Each row is run twice, as an update and then as a refresh, and the same authorization text
    // is expected from both.
    const char* mode;
    const char* authorization;  // nullptr: authorized
    const char* watchError;     // nullptr: the watch sees Finished with success
    // The least time the update call may take. 250 ms shows that it waited for a slow
    // authorization, and 700 ms is the deadline passed to it below, reached when authorization
    // never comes. 0 sets no bound.
    std::chrono::milliseconds callAtLeast;
  } cases[] = {
      {"pk-watch-ok", nullptr, nullptr, 0ms},  // Finished at once
      {"pk-auth-slow", nullptr, nullptr, 250ms},
      {"pk-refused", "PackageKit error: not authorized", "PackageKit error: not authorized", 0ms},
      {"pk-auth-never", "transaction /org/freedesktop/PackageKit/tx1 still waits for authorization",
       "transaction /org/freedesktop/PackageKit/tx1 did not finish in time", 700ms},
  };
  for (const auto& c : cases) {
    testing::PrivateBus bus;
    bus.startPeer(c.mode);
    testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
    struct Out {
      Result<std::uint32_t> exit;
      Status authorized;
      Clock::duration call{};
      Status refresh;
    };
    auto out = runOnStrand<Out>([]() -> asio::awaitable<Out> {
      auto pk = co_await NewPackageKitClient();
      // A failure to connect is put in exit, with the other fields left at their defaults.
      if (!pk.ok()) co_return Out{pk.error(), {}, {}, {}};
      const auto t0 = Clock::now();
      auto w =
          co_await (*pk)->UpdatePackagesWatched(idList("alpha;2.0;all;x"), Clock::now() + 700ms);
      // Measured before the wait on the watch, so it covers the watched call alone. In the
      // pk-auth-never case that is about 700 ms, and the 2 s wait that follows is not counted.
      const auto call = Clock::now() - t0;
      if (!w.ok()) co_return Out{w.error(), {}, call, {}};
      // Named first: GCC destroys a temporary braced around a co_await twice.
      auto exit = co_await w->watch->WaitFinished(2s);
      Out o{std::move(exit), w->authorized, call, {}};
      // The first client has given its connection to the watch, so the refresh needs a client of
      // its own.
      auto again = co_await NewPackageKitClient();
      if (!again.ok()) co_return Out{again.error(), {}, {}, {}};
      auto refresh = co_await (*again)->RefreshCacheWatched(false, Clock::now() + 700ms);
      if (!refresh.ok()) o.refresh = refresh.error();
      co_return o;
    });
    // For the update the error sits in authorized while the call itself succeeded and gave a
    // watch. For the refresh it is the result of the call.
    if (c.authorization) {
      ASSERT_FALSE(out.authorized.ok()) << c.mode;
      EXPECT_EQ(out.authorized.error().text(), c.authorization) << c.mode;
      ASSERT_FALSE(out.refresh.ok()) << c.mode;
      EXPECT_EQ(out.refresh.error().text(), c.authorization) << c.mode;
    } else {
      // The streamed text is evaluated only if the check fails, so error() is not asked of a
      // success.
      EXPECT_TRUE(out.authorized.ok()) << c.mode << ": " << out.authorized.error().text();
      EXPECT_TRUE(out.refresh.ok()) << c.mode << ": " << out.refresh.error().text();
    }
    if (c.watchError) {
      ASSERT_FALSE(out.exit.ok()) << c.mode;
      EXPECT_EQ(out.exit.error().text(), c.watchError) << c.mode;
    } else {
      ASSERT_TRUE(out.exit.ok()) << c.mode << ": " << out.exit.error().text();
      EXPECT_EQ(*out.exit, kExitSuccess) << c.mode;
    }
    EXPECT_GE(out.call, c.callAtLeast) << c.mode;
    EXPECT_LT(out.call, 5s) << c.mode;
  }
}

TEST(PackageKitStandIn, DaemonLeavingTheBusEndsTheWaitAtOnce) {
  // The peer exits while the bus stays: only PackageKit's name goes away.
  struct Out {
    // Both results start as successes, so the one that a case does not use stays neutral. The
    // checks below read only the one that belongs to the case.
    Result<Updates> updates = Updates{};
    Result<std::uint32_t> watched = 0u;
    Clock::duration took{};
  };
  struct Case {
    const char* mode;
    bool watch;
  } cases[] = {{"pk-die", false}, {"pk-watch-vanish", true}};
  for (const auto& c : cases) {
    testing::PrivateBus bus;
    bus.startPeer(c.mode);
    testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
    const bool watch = c.watch;
    auto out = runOnStrand<Out>([watch]() -> asio::awaitable<Out> {
      Out o;
      auto pk = co_await NewPackageKitClient();
      // Leaves watched at its success value, which the watch case rejects, so a failed connection
      // cannot pass for the expected error.
      if (!pk.ok()) co_return Out{pk.error()};
      const auto t0 = Clock::now();
      if (watch) {
        auto w = co_await (*pk)->UpdatePackagesWatched(idList("alpha;2.0;all;x"));
        if (!w.ok()) co_return Out{Updates{}, w.error()};
        o.watched = co_await w->watch->WaitFinished(20s);
      } else {
        o.updates = co_await (*pk)->GetUpdates(Clock::now() + 20s);
      }
      o.took = Clock::now() - t0;
      co_return o;
    });
    // Far below the 20 s limits given to both waits, so it is the vanished name that ended them
    // and not the time limit.
    EXPECT_LT(out.took, 3s) << c.mode;
    if (watch) {
      // The same event ends the two waits differently: a watch without its Finished signal has no
      // outcome to report and fails, while a partial update list is still returned, marked
      // incomplete.
      ASSERT_FALSE(out.watched.ok()) << c.mode;
      EXPECT_EQ(out.watched.error().text(),
                "PackageKit left the bus while waiting for transaction "
                "/org/freedesktop/PackageKit/tx1");
    } else {
      ASSERT_TRUE(out.updates.ok()) << out.updates.error().text();
      EXPECT_FALSE(out.updates->complete);
      EXPECT_EQ(out.updates->map,
                (UpdateMap{{"alpha", "alpha;1.0;all;x"}, {"gamma", "gamma;3.0;all;x"}}));
    }
  }
}

// The program's watcher: the watches of several transactions on its one
// connection, lost with it, and a connection of its own again for the next.
TEST(PackageKitStandIn, WatchesOnTheWatcherShareItsConnectionAndOutliveItsLoss) {
  asio::io_context ioc;
  // Keeps run() from returning in the gaps between the steps below, when the context may have
  // nothing to do.
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  {
    // Lives in an inner block so that it is destroyed while the context's thread is still running.
    TransactionWatcher watcher(asio::make_strand(ioc));
    // Runs make() on a strand of its own, as a request on its I/O thread.
    auto run = [&](asio::any_io_executor ex, std::function<asio::awaitable<void>()> make) {
      // Blocks the caller until the coroutine has ended, so run must not be called on the runner
      // thread, which alone drives the context. The wait also keeps make, and with it the
      // coroutine lambda's captures, alive for as long as the coroutine needs them.
      std::promise<void> done;
      asio::co_spawn(ex, make(), [&](std::exception_ptr) { done.set_value(); });
      done.get_future().wait();
    };
    auto watched = [&](std::vector<std::unique_ptr<TransactionWatch>>& out) {
      return [&]() -> asio::awaitable<void> {
        auto pk = co_await NewPackageKitClient(Clock::now() + 10s);
        if (!pk.ok()) co_return;
        // With a watcher passed in, the watch sits on the watcher's connection, so the client can
        // be closed right after without ending it.
        auto w = co_await (*pk)->RefreshCacheWatched(false, Clock::now() + 10s, &watcher);
        // The client keeps its own connection, closed here.
        if (w.ok()) out.push_back(std::move(*w));
        (*pk)->Close();
      };
    };
    auto finished = [&](TransactionWatch& w, std::optional<Result<std::uint32_t>>& out) {
      return [&]() -> asio::awaitable<void> { out.emplace(co_await w.WaitFinished(20s)); };
    };

    std::vector<std::unique_ptr<TransactionWatch>> first;
    {
      testing::PrivateBus bus;
      bus.startPeer("pk-never-finish");
      testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
      for (int i = 0; i < 2; ++i) run(asio::make_strand(ioc), watched(first));
      // Failures inside the coroutines are not reported there; they show up here as a missing
      // watch.
      ASSERT_EQ(first.size(), 2u);
      EXPECT_EQ(watcher.watching(), 2u);
      EXPECT_EQ(first[0]->executor(), watcher.executor());
      // Since run blocks, each wait gets a thread of its own to have both pending together. The
      // index is captured by value because the loop goes on changing it.
      std::vector<std::future<void>> waits;
      std::optional<Result<std::uint32_t>> ends[2];
      for (int i = 0; i < 2; ++i)
        waits.push_back(std::async(std::launch::async, [&, i] {
          run(first[i]->executor(), finished(*first[i], ends[i]));
        }));
      // Nothing orders this against the waits just launched. One that starts after the loss must
      // end with an error just as one already pending does.
      bus.stopDaemon();
      for (auto& w : waits) w.wait();
      // The peer's name may go before the connection does.
      for (auto& end : ends) {
        ASSERT_TRUE(end.has_value());
        ASSERT_FALSE(end->ok());
        EXPECT_TRUE(std::regex_match(
            end->error().text(),
            std::regex("(connection lost|PackageKit left the bus) while waiting for transaction "
                       "/org/freedesktop/PackageKit/tx1")))
            << end->error().text();
      }
      // Polled, because the waits may end before the watcher has noticed that its connection is
      // gone.
      EXPECT_TRUE(tarnwick::testing::eventually([&] { return !watcher.connected(); }));
    }
    // The vector first still holds both watches, so the count fell through the loss and not
    // through their destruction.
    EXPECT_EQ(watcher.watching(), 0u);

    // A new bus at a new address, used with the same watcher: it has to open a connection again
    // instead of staying with the lost one.
    testing::PrivateBus next;
    next.startPeer("pk-watch-ok");
    testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", next.address().c_str());
    std::vector<std::unique_ptr<TransactionWatch>> second;
    run(asio::make_strand(ioc), watched(second));
    ASSERT_EQ(second.size(), 1u);
    std::optional<Result<std::uint32_t>> end;
    run(second[0]->executor(), finished(*second[0], end));
    ASSERT_TRUE(end.has_value());
    ASSERT_TRUE(end->ok()) << end->error().text();
    EXPECT_EQ(**end, kExitSuccess);
    // Drops the watches while the watcher they belong to still exists.
    first.clear();
    second.clear();
  }
  // Releasing the guard lets run() return once its work is done; joining before that would wait
  // forever.
  work.reset();
  runner.join();
}

TEST(PackageKitStandIn, WatchTimeLimit) {
  testing::PrivateBus bus;
  bus.startPeer("pk-never-finish");
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  auto r = runOnStrand<Result<std::uint32_t>>([]() -> asio::awaitable<Result<std::uint32_t>> {
    auto pk = co_await NewPackageKitClient();
    if (!pk.ok()) co_return pk.error();
    auto w = co_await (*pk)->RefreshCacheWatched(true);
    if (!w.ok()) co_return w.error();
    // A refresh yields the watch itself, not a structure with an authorization beside it. The 300
    // ms limit belongs to this wait and is separate from any deadline on the call.
    co_return co_await (*w)->WaitFinished(300ms);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("did not finish"), std::string::npos) << r.error().text();
}

TEST(PackageKitStandIn, CanceledGetUpdatesOnSilentBus) {
  testing::PrivateBus bus;
  bus.startPeer("silent");
  testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  // Counted once the bus and its peer are up, so that their descriptors are in both counts and
  // only what the client leaves open can make a difference.
  const int fds = testing::openFdCount();
  using namespace asio::experimental::awaitable_operators;
  auto t0 = Clock::now();
  auto which = runOnStrand<int>([]() -> asio::awaitable<int> {
    auto c = co_await NewPackageKitClient();
    if (!c.ok()) co_return -1;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // GetUpdates has no deadline here and the peer stays silent, so the timer wins after 100 ms,
    // giving index 1, and the call is cancelled in the middle of its wait.
    auto r = co_await ((*c)->GetUpdates() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  });
  EXPECT_EQ(which, 1);
  EXPECT_LT(Clock::now() - t0, 3s);
  // The context is gone by now, so an equal count means that the cancelled call closed its
  // connection.
  EXPECT_EQ(testing::openFdCount(), fds);
}

}  // namespace
}  // namespace tarnwick::dbus
