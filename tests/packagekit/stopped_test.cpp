// The built server against the box's real dbus-daemon and a packagekitd that
// is stopped (SIGSTOP) and so never answers: every route still answers in
// time, and requests stuck on it do not take the bus from everyone else.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/box.hpp"
#include "support/bus.hpp"
#include "support/process.hpp"

namespace tarnwick::packagekit {
namespace {

using namespace std::chrono_literals;

// The sockets a process holds open.
int socketsOf(pid_t pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

TEST(BusCapBox, WaitingRequestsLeaveTheBusToOtherClients) {
  if (testing::requireBox().empty()) return;
  testing::StoppedPackageKit stopped;
  ASSERT_TRUE(stopped.ok);
  const std::string token = "bus-cap-token";
  auto s = tarnwick::testing::startServer(
      token,
      "[packages]\nmanaged = ['tw-pkg-alpha']\n[services]\nmanaged = ['tw-active.service']\n");
  // 500 requests for the package list, each left waiting on PackageKit.
  const std::string request =
      "GET /api/packages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  const int before = socketsOf(s->process->pid());
  std::vector<int> waiting;
  for (int i = 0; i < 500; ++i) {
    int fd = tarnwick::testing::connectTo(s->port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    waiting.push_back(fd);
  }
  // All of them taken in; they share one fetch of the list, so the server
  // holds at most that fetch's and the transaction watcher's bus connections
  // beside them. (On a loaded machine the fetch may already have ended at its
  // budget by the time the last request is taken in.)
  ASSERT_TRUE(tarnwick::testing::eventually(
      [&] { return socketsOf(s->process->pid()) >= before + 500; }, 60s));
  EXPECT_LE(socketsOf(s->process->pid()), before + 500 + 2);
  // Another client of the same user on the same bus still gets in ...
  EXPECT_EQ(testing::boxCommand("exec", {"busctl", "--system", "call", "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"}),
            0);
  // ... and so do the server's own other requests.
  auto services =
      tarnwick::testing::httpGet(s->port, "/api/services", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(services.status, 200) << services.body;
  for (int fd : waiting) ::close(fd);
}

TEST(StoppedPackageKitBox, EveryPackageRouteAnswersWithinTheWriteLimit) {
  if (testing::requireBox().empty()) return;
  testing::StoppedPackageKit stopped;
  ASSERT_TRUE(stopped.ok);
  const std::string token = "stopped-pk-token";
  auto s = tarnwick::testing::startServer(
      token,
      "[packages]\nmanaged = ['tw-pkg-alpha']\n[services]\nmanaged = ['tw-active.service']\n");
  const std::string unavailable = "packagekit unavailable: create transaction: no reply in time\n";
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;  // the whole body, or for the summary a part of it
  } cases[] = {
      {"GET", "/api/status", 200,
       "{\"packages\":[{\"name\":\"tw-pkg-alpha\",\"hasUpdate\":false}],"
       "\"services\":[{\"name\":\"tw-active.service\",\"activeState\":\"active\""},
      {"GET", "/api/packages", 503, unavailable},
      {"POST", "/api/packages/refresh", 500,
       "refresh cache: create transaction: no reply in time\n"},
      {"POST", "/api/packages/tw-pkg-alpha/update", 503, unavailable},
  };
  // All at once: each waits out its own 50 s budget.
  using Reply = std::pair<tarnwick::testing::HttpReply, std::chrono::steady_clock::duration>;
  std::vector<std::future<Reply>> replies;
  for (const auto& c : cases) {
    replies.push_back(std::async(std::launch::async, [&, c] {
      tarnwick::testing::HttpRequest r;
      r.method = c.method;
      r.target = c.target;
      r.headers = {{"Authorization", "Bearer " + token}};
      const auto t0 = std::chrono::steady_clock::now();
      auto reply = tarnwick::testing::httpRequest(s->port, r, 90s);
      return Reply{reply, std::chrono::steady_clock::now() - t0};
    }));
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto& c = cases[i];
    auto [reply, took] = replies[i].get();
    EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
    if (c.status == 200)
      EXPECT_EQ(reply.body.rfind(c.body, 0), 0u) << c.target << ": " << reply.body;
    else
      EXPECT_EQ(reply.body, c.body) << c.target;
    EXPECT_LT(took, 60s) << c.target;
  }
}

}  // namespace
}  // namespace tarnwick::packagekit
