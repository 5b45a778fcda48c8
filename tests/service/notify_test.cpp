// What the server tells the service manager, read from a notification socket
// of the test's own, and the priority prefix for the journal.
#include "service/notify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A datagram socket where the manager would listen.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // The next message, or "" when none came in time.
  std::string next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ServiceManager, ReadyOnceBoundWatchdogWhileRunningStoppingOnSignal) {
  TempDir dir;
  NotifySocket sock(dir.path() + "/notify");
  ServerProcess::Options o;
  o.env = {{"NOTIFY_SOCKET", sock.path()}, {"WATCHDOG_USEC", "200000"}};
  o.waitListening = false;
  auto server = startServer("a-token-of-sixteen", "", o);

  std::string ready = sock.next(10s);
  ASSERT_EQ(ready, "READY=1\nSTATUS=listening on 127.0.0.1:" + std::to_string(server->port));
  // Ready means bound: a client may connect at once.
  int fd = connectTo(server->port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  // Repeated while it runs (every 100 ms, half the interval asked for).
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sock.next(2s), "WATCHDOG=1");

  server->process->signal(SIGTERM);
  std::string m;
  do m = sock.next(5s);
  while (m == "WATCHDOG=1");
  EXPECT_EQ(m, "STOPPING=1\nSTATUS=shutting down");
  EXPECT_EQ(server->process->wait(10s), 0);
}

TEST(ServiceManager, NoWatchdogUnlessAskedFor) {
  TempDir dir;
  NotifySocket sock(dir.path() + "/notify");
  ServerProcess::Options o;
  o.env = {{"NOTIFY_SOCKET", sock.path()}};
  o.unsetEnv = {"WATCHDOG_USEC"};
  auto server = startServer("a-token-of-sixteen", "", o);
  EXPECT_EQ(sock.next(10s).rfind("READY=1\n", 0), 0u);
  EXPECT_EQ(sock.next(500ms), "");
}

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ServiceManager, AWedgedLoopStopsTheWatchdog) {
  TempDir dir;
  NotifySocket sock(dir.path() + "/notify");
  Env env;
  env.set("NOTIFY_SOCKET", sock.path().c_str());
  env.set("WATCHDOG_USEC", "100000");
  env.set("WATCHDOG_PID", nullptr);

  boost::asio::io_context first(1), second(1);
  auto keepFirst = boost::asio::make_work_guard(first);
  auto keepSecond = boost::asio::make_work_guard(second);
  // The second loop is stuck in a handler until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(second, [released] { released.wait(); });
  std::thread a([&] { first.run(); });
  std::thread b([&] { second.run(); });
  service::startWatchdog({&first, &second});

  // Several intervals pass with the first loop turning: no ping.
  EXPECT_EQ(sock.next(700ms), "");
  release.set_value();
  EXPECT_EQ(sock.next(2s), "WATCHDOG=1");
  EXPECT_EQ(sock.next(2s), "WATCHDOG=1");

  first.stop();
  second.stop();
  a.join();
  b.join();
}

}  // namespace
}  // namespace tarnwick::testing
