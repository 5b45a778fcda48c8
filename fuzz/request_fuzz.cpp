// Raw bytes through the real HTTP server into the real router and the
// dashboard's files, over a loopback connection, with the system bus out of
// reach (so that no input can act on this host's units). The server must stay
// up, answer every input with nothing or with HTTP replies, never hand a
// handler's exception to the crash guard, and end every connection in time.
//
// The input is the request's bytes, but for one escape that lets the fuzzer
// reach the size limits with short inputs: 0xFF 0xFF stands for one 0xFF,
// and 0xFF k for the byte before it repeated 256 * (k + 1) more times.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/jobs.hpp"
#include "api/metrics_registry.hpp"
#include "api/router.hpp"
#include "app/application.hpp"
#include "app/log.hpp"
#include "check.hpp"
#include "config/config.hpp"
#include "expand.hpp"
#include "server/files.hpp"
#include "server/mux.hpp"
#include "server/server.hpp"

namespace {

using tarnwick::fuzz::check;
using tarnwick::fuzz::fail;
namespace api = tarnwick::api;
namespace server = tarnwick::server;
using namespace std::chrono_literals;

constexpr std::size_t kMaxExpanded = 1 << 20;
constexpr auto kConnectionLimit = 15s;

// The crash guard's reports go to the application's error writer, here a
// pipe that is read after each input: a report there fails that input.
// Anything else written there is passed on to stderr.
struct ErrorPipe {
  int read = -1;
  int write = -1;
  ErrorPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
    read = fds[0];
    write = fds[1];
    // Room for many reports, so that a writer never blocks an I/O thread.
    ::fcntl(write, F_SETPIPE_SZ, 1 << 20);
  }
  std::string drain() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
};

struct Running {
  boost::asio::io_context ioc;
  ErrorPipe errors;
  std::unique_ptr<tarnwick::app::Log> log;
  std::unique_ptr<tarnwick::app::Application> app;
  api::MetricsRegistry metrics;
  api::JobTable jobs;
  std::optional<api::Router> router;
  std::unique_ptr<server::HttpServer> http;
  std::vector<std::thread> threads;
  int port = 0;
};

// Started once and never stopped: the fuzzer ends the process with exit().
Running& running() {
  static Running* r = [] {
    auto* r = new Running;
    tarnwick::config::Config cfg;
    cfg.Server.Token = "fuzz-token";
    cfg.Services.Managed = {"tw-active.service", "ssh.service"};
    cfg.Timers.Managed = {"tw-calendar.timer"};
    cfg.Packages.Managed = {"tw-pkg-alpha"};
    cfg.Packages.RestartServices = {{"tw-pkg-alpha", "tw-active.service"}};
    // Request log lines are not read.
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) fail("open /dev/null");
    r->log = std::make_unique<tarnwick::app::Log>(devNull, r->errors.write);
    r->app = std::make_unique<tarnwick::app::Application>(std::move(cfg), r->ioc.get_executor(),
                                                          *r->log);
    r->router.emplace(api::NewRouter(*r->app, r->metrics, r->jobs));
    auto tree = server::FileTree::embedded().sub("web/dist");
    if (!tree) fail("no dashboard files");
    server::ServerOptions limits;
    limits.readTimeout = 1s;
    limits.writeTimeout = 5s;
    limits.idleTimeout = 1s;
    r->http =
        std::make_unique<server::HttpServer>(r->ioc, server::makeMux(*r->router, *tree), limits);
    if (!r->http->listen("127.0.0.1:0")) fail("listen");
    r->port = r->http->port();
    r->http->start();
    for (int i = 0; i < 2; ++i) r->threads.emplace_back([r] { r->ioc.run(); });
    return r;
  }();
  return *r;
}

// Sends everything (reading meanwhile, so that a large reply cannot block
// both sides), half-closes, and reads until the server closes.
std::string roundTrip(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0) fail("cannot make a socket", std::strerror(errno));
  // The fuzzer's own alarm (its time limit per input) may interrupt the call;
  // the connection goes on all the same, and asking again waits for it.
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno != EISCONN) fail("cannot connect to the server", std::strerror(errno));
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string reply;
  std::size_t sent = 0;
  bool writing = true;
  auto deadline = std::chrono::steady_clock::now() + kConnectionLimit;
  for (;;) {
    if (writing && sent == bytes.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms)
      fail("the connection neither answered nor closed in time", bytes.substr(0, 200));
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
    }
    if (writing && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;  // the server closed first
    }
  }
  ::close(fd);
  return reply;
}

bool statusLine(std::string_view reply) {
  if (reply.size() < 13 || !reply.starts_with("HTTP/1.1 ") || reply[12] != ' ') return false;
  for (int i = 9; i < 12; ++i)
    if (reply[i] < '0' || reply[i] > '9') return false;
  return reply[9] >= '1' && reply[9] <= '5';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The server's threads allocate and free across inputs, so a leak check
  // after each input would run on nearly every one and find only those; the
  // check at exit stays.
  static std::vector<char*> args;
  static char noLeakCheck[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, noLeakCheck);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();

  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-fuzz/system_bus_socket", 1);
  running();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes = tarnwick::fuzz::expand(data, size, kMaxExpanded);
  std::string reply = roundTrip(running().port, bytes);
  check(reply.empty() || statusLine(reply), "a reply that does not begin with a status line",
        reply.substr(0, 200));
  // The crash guard writes its report before the reply, so it is in the pipe by now.
  std::string errors = running().errors.drain();
  if (errors.find(" panic: ") != std::string::npos)
    fail("a handler failed and reached the crash guard", errors);
  if (!errors.empty()) std::fwrite(errors.data(), 1, errors.size(), stderr);
  return 0;
}
