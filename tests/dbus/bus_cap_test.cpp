// The built server against the box's real dbus-daemon: requests stuck on a
// PackageKit that never answers must not take the bus from everyone else.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dbus_support.hpp"
#include "support/process.hpp"

namespace tarnwick::dbus {
namespace {

using namespace std::chrono_literals;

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
  std::vector<int> waiting;
  for (int i = 0; i < 500; ++i) {
    int fd = tarnwick::testing::connectTo(s->port);
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    waiting.push_back(fd);
  }
  std::this_thread::sleep_for(3s);  // all of them at the bus by now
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

}  // namespace
}  // namespace tarnwick::dbus
