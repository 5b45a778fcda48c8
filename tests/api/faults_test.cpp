// What a request does when PackageKit never finishes or the bus goes away,
// with a stand-in PackageKit on a private bus (the real one always finishes).
#include <gtest/gtest.h>

#include <future>

#include "support/private_bus.hpp"
#include "support/process.hpp"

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
  std::this_thread::sleep_for(500ms);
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
  std::this_thread::sleep_for(1s);
  bus.stopDaemon();
  auto list = pending.get();
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, kPartialRows + "\n");
  // Not cached: the next list finds no bus at all.
  auto again = get(s->port, "/api/packages", 10s);
  EXPECT_EQ(again.status, 503);
  EXPECT_EQ(again.body.rfind("packagekit unavailable: connect system bus: ", 0), 0u) << again.body;
}

}  // namespace
}  // namespace tarnwick::testing
