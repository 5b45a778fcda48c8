// What a request does when PackageKit never finishes or the bus goes away,
// and the restart after an update when systemd never answers, with a
// stand-in on a private bus (the real ones always answer).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/packages.hpp"
#include "dbus/slots.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/run_on_strand.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "fault-token";
const std::vector<std::pair<std::string, std::string>> kAuth = {
    {"Authorization", "Bearer " + kToken}};
const char* kConfig = "[packages]\nmanaged = ['alpha', 'beta', 'gamma']\n";
// What the stand-in reports before it falls silent.
const std::string kPartialRows =
    "[{\"name\":\"alpha\",\"hasUpdate\":true,\"newVersion\":\"1.0\"},"
    "{\"name\":\"beta\",\"hasUpdate\":true,\"newVersion\":\"1.1\"},"
    "{\"name\":\"gamma\",\"hasUpdate\":false}]";
// The same in GET /api/packages. The stand-in knows no Resolve, so the
// installed versions are unknown and left out; the updates stand.
const std::string kPartialList =
    "[{\"name\":\"alpha\",\"hasUpdate\":true,\"newVersion\":\"1.0\",\"security\":false},"
    "{\"name\":\"beta\",\"hasUpdate\":true,\"newVersion\":\"1.1\",\"security\":false},"
    "{\"name\":\"gamma\",\"hasUpdate\":false,\"security\":false}]";

std::unique_ptr<RunningServer> serveOn(const PrivateBus& bus) {
  ServerProcess::Options o;
  o.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
  return startServer(kToken, kConfig, o);
}

HttpReply get(int port, const std::string& target, std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.target = target;
  r.headers = kAuth;
  return httpRequest(port, r, timeout);
}

TEST(PackageKitFaults, SummaryIsWrittenInTimeAndAPartialListIsNotCached) {
  PrivateBus bus;
  bus.startPeer("pk-never-finish");
  auto s = serveOn(bus);
  auto begun = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return get(s->port, "/api/status", 70s); });
  // Meanwhile other requests, the bus ones included, are answered at once.
  ASSERT_TRUE(bus.awaitPeerSaid("call GetUpdates"));
  auto otherBegun = std::chrono::steady_clock::now();
  HttpRequest verify;
  verify.method = "POST";
  verify.target = "/api/auth/verify";
  verify.headers = kAuth;
  EXPECT_EQ(httpRequest(s->port, verify).status, 200);
  // A bus request of its own, answered while the summary still waits.
  EXPECT_EQ(get(s->port, "/api/timers", 5s).body, "[]\n");
  EXPECT_LT(std::chrono::steady_clock::now() - otherBegun, 2s);
  auto status = pending.get();
  auto took = std::chrono::steady_clock::now() - begun;
  // Ends early enough to be written within the 60 s write limit.
  EXPECT_EQ(status.status, 200);
  EXPECT_GE(took, 45s);
  EXPECT_LT(took, 58s);
  EXPECT_EQ(status.body, "{\"packages\":" + kPartialRows + ",\"services\":[],\"timers\":[]}\n");
  // The next request asks PackageKit again instead of serving the partial list.
  EXPECT_THROW(get(s->port, "/api/packages", 3s), std::runtime_error);
}

TEST(PackageKitFaults, LostBusEndsTheWaitWithWhatArrived) {
  PrivateBus bus;
  bus.startPeer("pk-never-finish");
  auto s = serveOn(bus);
  auto pending = std::async(std::launch::async, [&] { return get(s->port, "/api/packages", 20s); });
  ASSERT_TRUE(bus.awaitPeerSaid("signals sent"));
  bus.stopDaemon();
  auto list = pending.get();
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, kPartialList + "\n");
  // Not cached: the next list finds no bus at all.
  auto again = get(s->port, "/api/packages", 10s);
  EXPECT_EQ(again.status, 503);
  EXPECT_EQ(again.body.rfind("packagekit unavailable: connect system bus: ", 0), 0u) << again.body;
}

// The k-th GetUpdates of the stand-in in mode pk-numbered lists alpha at 1.k.
std::string alphaAt(int k) {
  return "[{\"name\":\"alpha\",\"hasUpdate\":true,\"newVersion\":\"1." + std::to_string(k) +
         "\",\"security\":false},{\"name\":\"beta\",\"hasUpdate\":false,\"security\":false},"
         "{\"name\":\"gamma\",\"hasUpdate\":false,\"security\":false}]\n";
}

// The server on a stand-in whose k-th GetUpdates lists alpha at 1.k and
// finishes after 1.5 s.
class UpdateListFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.startPeer("pk-numbered");
    server = serveOn(bus);
  }
  std::future<HttpReply> getLater(const char* target = "/api/packages") {
    return std::async(std::launch::async,
                      [this, target] { return get(server->port, target, 10s); });
  }
  // A refresh while a list is being fetched; it ends before the list does.
  void refreshDuringTheFetch() {
    ASSERT_TRUE(bus.awaitPeerSaid("call GetUpdates"));
    HttpRequest r;
    r.method = "POST";
    r.target = "/api/packages/refresh";
    r.headers = kAuth;
    ASSERT_EQ(httpRequest(server->port, r).status, 202);
  }

  PrivateBus bus;
  std::unique_ptr<RunningServer> server;
};

TEST_F(UpdateListFaults, ListFetchedAcrossARefreshIsNotKept) {
  auto first = getLater();
  refreshDuringTheFetch();
  EXPECT_EQ(first.get().body, alphaAt(1));
  // That list was asked for before the refresh: the next request asks again.
  EXPECT_EQ(getLater().get().body, alphaAt(2));
}

TEST_F(UpdateListFaults, RequestAfterARefreshDoesNotJoinTheFetchBeforeIt) {
  auto before = getLater();
  refreshDuringTheFetch();
  auto after = getLater();
  EXPECT_EQ(before.get().body, alphaAt(1));
  EXPECT_EQ(after.get().body, alphaAt(2));
}

TEST_F(UpdateListFaults, ConcurrentMissesShareOneTransaction) {
  std::vector<std::future<HttpReply>> lists;
  for (int i = 0; i < 6; ++i)
    lists.push_back(getLater(i % 2 == 0 ? "/api/packages" : "/api/status"));
  for (auto& list : lists) {
    auto r = list.get();
    EXPECT_EQ(r.status, 200);
    // Every one of them saw the first and only GetUpdates.
    EXPECT_NE(r.body.find("\"newVersion\":\"1.1\""), std::string::npos) << r.body;
  }
  EXPECT_EQ(getLater().get().body, alphaAt(1));
}

// The raw JSON text of a top-level member of a compact job record.
std::string member(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  std::size_t end = json[at] == '"'   ? json.find('"', at + 1) + 1
                    : json[at] == '{' ? json.find('}', at) + 1
                                      : json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

// Once UpdatePackages has gone out, PackageKit may carry it out whatever the
// wait for its authorization sees: the request gets a job, which tells how
// that wait ended and then follows the transaction to its end.
TEST(PackageKitFaults, AnUpdateSentGetsAJobWhateverItsAuthorization) {
  const std::string tx = "/org/freedesktop/PackageKit/tx1";
  struct Case {
    const char* mode;
    std::string authorization;
    std::string state;
    std::string detail;  // the member that says why
    std::string detailValue;
  } cases[] = {
      {"pk-update-refused", "\"PackageKit error: not authorized\"", "\"failed\"", "error",
       "{\"code\":4,\"text\":\"not authorized\"}"},
      {"pk-update-vanish",
       "\"PackageKit left the bus before transaction " + tx + " was authorized\"", "\"lost\"",
       "lost", "\"PackageKit left the bus while waiting for transaction " + tx + "\""},
      // Authorized only after the server stopped waiting, then carried out.
      {"pk-update-auth-late", "\"transaction " + tx + " still waits for authorization\"",
       "\"finished\"", "exit", "\"success\""},
  };
  // At the same time: the last one waits out the 30 s the server gives polkit.
  std::vector<std::future<void>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      PrivateBus bus;
      bus.startPeer(c.mode);
      auto s = serveOn(bus);
      HttpRequest r;
      r.method = "POST";
      r.target = "/api/packages/alpha/update";
      r.headers = kAuth;
      auto accepted = httpRequest(s->port, r, 70s);
      EXPECT_EQ(accepted.status, 202) << c.mode << ": " << accepted.body;
      EXPECT_EQ(accepted.body, "{\"status\":\"update started\"}\n") << c.mode;
      const std::string path = accepted.header("Location").value_or("");
      ASSERT_EQ(path.rfind("/api/jobs/", 0), 0u) << c.mode << ": " << path;
      std::string job;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      do {
        job = get(s->port, path, 10s).body;
        const auto state = member(job, "state");
        if (state != "\"queued\"" && state != "\"running\"") break;
        std::this_thread::sleep_for(100ms);
      } while (std::chrono::steady_clock::now() < deadline);
      EXPECT_EQ(member(job, "state"), c.state) << c.mode << ": " << job;
      EXPECT_EQ(member(job, c.detail), c.detailValue) << c.mode << ": " << job;
      EXPECT_EQ(member(job, "authorization"), c.authorization) << c.mode << ": " << job;
    }));
  }
  for (auto& run : runs) run.get();
}

struct Restart {
  std::string outcome;
  std::chrono::steady_clock::duration took{};
};

// The restart after an update within one second, its bus slots first taken
// by others when `slotsTaken`.
Restart restartWithin1s(bool slotsTaken) {
  return runOnStrand<Restart>([slotsTaken]() -> boost::asio::awaitable<Restart> {
    std::vector<dbus::Slot> held;
    auto& slots = dbus::systemBusSlots(dbus::BusPeer::Systemd);
    while (slotsTaken) {
      auto slot = co_await slots.Acquire(std::chrono::steady_clock::now());
      if (!slot) break;
      held.push_back(std::move(*slot));
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::string unit = "tw-restart-target.service";
    auto outcome = co_await api::restartAfterUpdate(std::move(unit), t0 + 1s);
    co_return Restart{std::move(outcome), std::chrono::steady_clock::now() - t0};
  });
}

// One deadline covers the restart from the wait for a bus slot to the end of
// systemd's job, and its outcome says that it ran out.
TEST(SystemdFaults, TheRestartAfterAnUpdateEndsByItsDeadline) {
  PrivateBus bus;
  bus.startPeer("silent");
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  struct Case {
    bool slotsTaken;
    std::string outcome;
  } cases[] = {
      // systemd takes the connection but never answers a call.
      {false,
       "failed: not done in time: RestartUnit tw-restart-target.service: subscribe: no reply in "
       "time"},
      // Every connection to systemd is in use.
      {true, "failed: not done in time: bus busy"},
  };
  for (const auto& c : cases) {
    auto r = restartWithin1s(c.slotsTaken);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_GE(r.took, 1s) << c.outcome;
    EXPECT_LT(r.took, 20s) << c.outcome;
  }
}

}  // namespace
}  // namespace tarnwick::testing
