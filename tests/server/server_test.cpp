// The HTTP server in-process with short limits: what a client sees when it is
// slow, sends too much, or the handler takes longer than the write limit.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "server/server.hpp"
#include "support/process.hpp"

namespace tarnwick::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::connectTo;

// Far more than the socket buffers of both ends hold.
constexpr std::size_t kBig = 32 << 20;

// Reads until the peer closes or the time is up; returns what arrived and
// whether the connection was closed.
std::pair<std::string, bool> readAll(int fd, std::chrono::milliseconds limit) {
  // Bytes gathered so far are returned in both outcomes, so a caller can check a partial reply
  // after a timeout as well as after a close.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    // The clock may pass the deadline between the loop's test and the subtraction. A negative
    // timeout would make poll wait without end, so it is raised to 0.
    if (::poll(&p, 1, std::max(left, 0)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) return {out, true};
    out.append(buf, static_cast<size_t>(n));
  }
  return {out, false};
}

// MSG_NOSIGNAL turns a send to a closed connection into an error return; without it SIGPIPE would
// end the whole test program.
void sendAll(int fd, const std::string& s) {
  ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// Runs the server on two I/O threads while the test's own thread plays the client with blocking
// sockets. A test calls start() first, since port() needs the server it creates. The handler picks
// its behaviour by path and reports back through the two atomics, which the I/O threads write and
// the test thread reads.
class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    http::Handler handler = [this](http::Request& req,
                                   http::Response& resp) -> asio::awaitable<void> {
      // Thirty seconds is far beyond the limits the tests set. Cancellation comes out of the wait
      // as an exception, which is noted and then rethrown so that the coroutine still ends by it.
      if (req.path == "/slow") {
        asio::steady_timer t(co_await asio::this_coro::executor, 30s);
        try {
          co_await t.async_wait(asio::use_awaitable);
        } catch (...) {
          cancelled = true;
          throw;
        }
      }
      if (req.path == "/throw") throw 42;  // nothing that the handler guards know
      if (req.path == "/big") {
        resp.write(std::string(kBig, 'b'));
        co_return;
      }
      if (req.path == "/repeats") {
        resp.headers.add("Vary", "Origin");
        // The blanks and tabs around the value are there to be trimmed: the reply is expected to
        // hold "X-Padded: v".
        resp.headers.add("X-Padded", " \tv \t");
        // Differs from the first Vary in case alone. Both lines are expected in the reply, next to
        // each other, each in its own spelling.
        resp.headers.add("vary", "Accept");
        resp.headers.add("Connection", "upgrade");  // the server's to say
        resp.write("hi");
        co_return;
      }
      // A 304 has no body, so the length and the body set here must both be absent from the reply,
      // while the ETag stays.
      if (req.path == "/not-modified") {
        resp.headers.add("ETag", "\"t\"");
        resp.headers.add("Content-Length", "5");
        resp.writeHeader(304);
        resp.body = "never";
        co_return;
      }
      if (req.path == "/nothing") co_return;
      if (req.path == "/lent") {
        // Being static, the lines are built once, on first use, and outlive the replies they are
        // lent to.
        static const http::PreparedHeaders lines = [] {
          http::Headers h;
          h.add("Content-Type", "text/css");
          h.add("Content-Length", "4");
          return http::PreparedHeaders(h);
        }();
        resp.headers.lend(lines);
        resp.headers.add("X-After", "a");
        resp.writeHeader(200);
        // Four bytes with the trailing space, matching the lent Content-Length of 4.
        resp.staticBody = "p{} ";
        co_return;
      }
      if (req.path == "/wait") {
        // Counted before the timer starts, so once awaitWaiting() succeeds the request is known to
        // be inside the handler, with up to 1.5 s still to run.
        ++waiting;
        asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      resp.headers.set("Content-Type", "text/plain");
      resp.write("hello " + req.path);
    };
    // Port 0 lets the system choose a free port, which port() then gives to the clients.
    server_ = std::make_unique<HttpServer>(ioc_, handler, options);
    ASSERT_TRUE(server_->listen("127.0.0.1:0").ok());
    // Started before the threads exist, because run() returns at once when its context has no
    // work.
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    // stop() makes run() return even with timers and connections pending. The joins must follow,
    // as destroying a joinable std::thread terminates the program.
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return server_->port(); }
  // Until `n` requests for /wait have reached the handler, at most 20 s.
  bool awaitWaiting(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (waiting < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    // Looked at once more, so a request arriving just as the time runs out still counts.
    return waiting >= n;
  }

  std::atomic<bool> cancelled{false};
  std::atomic<int> waiting{0};  // requests for /wait that reached the handler
  // Members are destroyed in reverse order, so the server goes while the context it was built on
  // still exists.
  asio::io_context ioc_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  start({});
  int fd = connectTo(port());
  // Both requests go out in one send, so the second may already be in the server's hands while it
  // answers the first.
  sendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  // An open connection gives no end to read to, so this takes the full second and returns with
  // closed false.
  auto [got, closed] = readAll(fd, 1s);
  EXPECT_FALSE(closed);
  EXPECT_NE(got.find("hello /a"), std::string::npos);
  EXPECT_NE(got.find("hello /b"), std::string::npos);
  // "hello /a" is 8 bytes long.
  EXPECT_NE(got.find("Content-Length: 8\r\n"), std::string::npos);
  EXPECT_NE(got.find("Date: "), std::string::npos);
  sendAll(fd, "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto [last, closedNow] = readAll(fd, 2s);
  EXPECT_TRUE(closedNow);
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos);
  ::close(fd);
}

TEST_F(ServerTest, HandlerPastTheWriteLimitIsCancelledAndTheReplyLost) {
  ServerOptions o;
  o.writeTimeout = 300ms;
  start(o);
  int fd = connectTo(port());
  auto begun = std::chrono::steady_clock::now();
  sendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [got, closed] = readAll(fd, 5s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  // Well above the 300 ms limit and well below the handler's 30 s, so passing means the limit
  // ended the request, not the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_TRUE(cancelled);
  ::close(fd);
}

// The write limit holds for the write too: a client that never reads its
// reply cannot keep the connection (and the reply's memory) past it.
TEST_F(ServerTest, AReplyNobodyReadsIsCutOffAtTheWriteLimit) {
  ServerOptions o;
  o.writeTimeout = 300ms;
  start(o);
  int fd = connectTo(port());
  const auto sent = std::chrono::steady_clock::now();
  sendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Not a byte read meanwhile: the server ends the connection on its own.
  ASSERT_TRUE(testing::awaitServerClosed(fd));
  // The clock was read before the request was sent, so a close at the limit cannot measure as less
  // than 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  // Bytes that reached the socket buffers before the close can still be read: the head and part of
  // the body, but fewer than the body's 32 MiB.
  auto [got, closed] = readAll(fd, 5s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_LT(got.size(), kBig);
  ::close(fd);
}

// What the server makes of a handler's reply, byte for byte (the Date aside).
TEST_F(ServerTest, RepliesAreWrittenByTheServersHeaderRules) {
  start({});
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET /repeats HTTP/1.1",
       "HTTP/1.1 200 OK\r\nVary: Origin\r\nvary: Accept\r\nX-Padded: v\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\nhi"},
      {"HEAD /repeats HTTP/1.1",
       "HTTP/1.1 200 OK\r\nVary: Origin\r\nvary: Accept\r\nX-Padded: v\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nDate: D\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n"},
      {"GET /not-modified HTTP/1.1",
       "HTTP/1.1 304 Not Modified\r\nETag: \"t\"\r\nDate: D\r\nConnection: close\r\n\r\n"},
      {"GET /nothing HTTP/1.1",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"GET /lent HTTP/1.1",
       "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 4\r\nX-After: a\r\n"
       "Date: D\r\nConnection: close\r\n\r\np{} "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = connectTo(port());
    sendAll(fd, c.request + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto [got, closed] = readAll(fd, 3s);
    EXPECT_TRUE(closed);
    auto date = got.find("Date: ");
    ASSERT_NE(date, std::string::npos) << got;
    // Skips the 6 characters of "Date: " and replaces the rest of the line. With the header at 100
    // and its line end at 135, the 29 characters from 106 on become "D".
    got.replace(date + 6, got.find("\r\n", date) - date - 6, "D");
    EXPECT_EQ(got, c.reply);
    ::close(fd);
  }
}

TEST_F(ServerTest, ReadAndIdleLimits) {
  ServerOptions o;
  o.readTimeout = 300ms;
  o.idleTimeout = 600ms;
  start(o);
  // A request that never ends is cut off by the read limit.
  int slow = connectTo(port());
  // The blank line that would end the headers is left out.
  sendAll(slow, "GET /a HTTP/1.1\r\nHost: x\r\n");
  auto [partial, cut] = readAll(slow, 3s);
  EXPECT_TRUE(cut);
  EXPECT_EQ(partial, "");
  ::close(slow);

  // A kept-alive connection is closed once idle for longer than the idle limit.
  int idle = connectTo(port());
  sendAll(idle, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  auto begun = std::chrono::steady_clock::now();
  auto [reply, closed] = readAll(idle, 3s);
  EXPECT_TRUE(closed);
  EXPECT_NE(reply.find("hello /a"), std::string::npos);
  // The clock was read after the send, when the reply may already have been on its way, so the
  // bound is somewhat below the 600 ms limit.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 500ms);
  ::close(idle);
}

TEST_F(ServerTest, OversizedOrMalformedRequestsGetAClearStatus) {
  ServerOptions o;
  o.headerLimit = 1024;
  o.bodyLimit = 1024;
  start(o);
  struct Case {
    std::string wire;
    std::string status;
  };
  // The first three go over a 1024-byte limit: by headers, by a declared length, and by a chunk
  // whose size, 1000 in hexadecimal, is 4096 bytes. Next come a missing Host, a line that is no
  // request and a target without a leading slash. The last two must be accepted.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 413 "},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
           std::string(4096, 'c'),
       "HTTP/1.1 413 "},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 "},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 40));
    int fd = connectTo(port());
    sendAll(fd, c.wire);
    ::shutdown(fd, SHUT_WR);
    // Just the sending half was shut, so the reply can still arrive.
    auto [got, closed] = readAll(fd, 3s);
    // rfind from position 0 matches at the very start or not at all, which makes it a prefix test.
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got.substr(0, 200);
    ::close(fd);
  }
}

TEST_F(ServerTest, ASlowRequestDoesNotHoldUpOthers) {
  start({});
  int slow = connectTo(port());
  sendAll(slow, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this the quick request might be served before the slow one had begun, and the test
  // would show nothing.
  ASSERT_TRUE(awaitWaiting(1));
  auto begun = std::chrono::steady_clock::now();
  auto quick = testing::httpGet(port(), "/quick");
  EXPECT_EQ(quick.body, "hello /quick");
  // Less than the 1.5 s that /wait takes, so the quick reply did not queue behind it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  auto [got, closed] = readAll(slow, 3s);
  EXPECT_NE(got.find("hello /wait"), std::string::npos);
  ::close(slow);
}

TEST_F(ServerTest, ShutdownClosesIdleAndWaitsForBusy) {
  start({});
  int idle = connectTo(port());
  sendAll(idle, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // Takes the reply off the socket and leaves the connection open and idle; the result itself does
  // not matter.
  readAll(idle, 300ms);
  int busy = connectTo(port());
  sendAll(busy, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(awaitWaiting(1));
  std::promise<bool> done;
  asio::co_spawn(
      ioc_, [&]() -> asio::awaitable<void> { done.set_value(co_await server_->shutdown(5s)); },
      asio::detached);
  // One second is shorter than the 1.5 s of /wait, so the idle connection must close without
  // waiting for the busy one.
  auto [idleGot, idleClosed] = readAll(idle, 1s);
  EXPECT_TRUE(idleClosed);
  // The running request still gets its reply, then its connection goes.
  auto [busyGot, busyClosed] = readAll(busy, 3s);
  EXPECT_NE(busyGot.find("hello /wait"), std::string::npos);
  // The request did not ask for this; the server adds it because it is shutting down.
  EXPECT_NE(busyGot.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(busyClosed);
  // Blocks until the shutdown coroutine has set its result, which also keeps the promise alive for
  // as long as that coroutine needs it.
  EXPECT_TRUE(done.get_future().get());
  EXPECT_LT(connectTo(port()), 0);
  ::close(idle);
  ::close(busy);
}

// A connection whose coroutine ends by an exception is reported and forgotten:
// the server keeps serving others, and a later shutdown does not wait for it.
TEST_F(ServerTest, ASessionEndedByAnExceptionIsReportedAndForgotten) {
  start({});
  ::testing::internal::CaptureStderr();
  int fd = connectTo(port());
  sendAll(fd, "GET /throw?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [got, closed] = readAll(fd, 3s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  ::close(fd);
  EXPECT_EQ(testing::httpGet(port(), "/after").body, "hello /after");

  std::promise<bool> done;
  asio::co_spawn(
      ioc_, [&]() -> asio::awaitable<void> { done.set_value(co_await server_->shutdown(3s)); },
      asio::detached);
  auto finished = done.get_future();
  // Shorter than the 3 s given to shutdown, so a server still counting the failed session would be
  // caught here.
  ASSERT_EQ(finished.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(finished.get());
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("127.0.0.1:"), std::string::npos) << report;
  // The report names the target with its query, not just the path.
  EXPECT_NE(report.find("GET /throw?x=1"), std::string::npos) << report;
}

// An exception thrown by a completion handler outside any connection's
// coroutine ends neither the I/O thread nor the server.
TEST(IoThreads, AnExceptionOutsideAConnectionIsReportedAndTheThreadRunsOn) {
  asio::io_context ioc;
  HttpServer server(ioc, [](http::Request& req, http::Response& resp) -> asio::awaitable<void> {
    resp.write("hello " + req.path);
    co_return;
  });
  ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
  server.start();
  ::testing::internal::CaptureStderr();
  std::thread io([&] { runIoThread(ioc); });
  asio::post(ioc, [] { throw std::runtime_error("thrown by a handler"); });
  // One thread runs this context, so a reply shows that it survived the exception posted before
  // the request.
  EXPECT_EQ(testing::httpGet(server.port(), "/after").body, "hello /after");
  ioc.stop();
  io.join();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("thrown by a handler"),
            std::string::npos);
}

// The lines that the program names a writer for.
struct ErrorLines {
  // Guards lines, which the I/O threads append to and the test thread reads.
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      // Stores a copy, since the text behind a string_view need not outlast the call.
      lines.emplace_back(line);
    };
  }
};

TEST_F(ServerTest, ErrorLinesGoToTheWriterTheProgramNames) {
  ErrorLines got;
  ServerOptions options;
  options.errorLog = got.writer();
  start(options);
  ::testing::internal::CaptureStderr();
  int fd = connectTo(port());
  sendAll(fd, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(readAll(fd, 3s).second);
  ::close(fd);
  EXPECT_EQ(testing::httpGet(port(), "/after").body, "hello /after");
  // A named writer takes the place of stderr, so nothing may appear there.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::lock_guard lock(got.mu);
  ASSERT_EQ(got.lines.size(), 1u);
  EXPECT_NE(got.lines[0].find("http: connection from 127.0.0.1:"), std::string::npos)
      << got.lines[0];
  // The handler throws an int, which carries no message, hence the fixed wording.
  EXPECT_TRUE(got.lines[0].ends_with(" while serving GET /throw: unknown exception\n"))
      << got.lines[0];
}

TEST(IoThreads, AnExceptionOutsideAConnectionGoesToTheWriterTheProgramNames) {
  asio::io_context ioc;
  auto busy = asio::make_work_guard(ioc);  // no return from run() before the posts
  ErrorLines got;
  ::testing::internal::CaptureStderr();
  std::thread io([&] { runIoThread(ioc, got.writer()); });
  asio::post(ioc, [] { throw std::runtime_error("thrown by a handler"); });
  asio::post(ioc, [] { throw 42; });
  std::promise<void> ran;
  // With a single thread, handlers run in the order posted, so this one runs after both exceptions
  // have been dealt with.
  asio::post(ioc, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  // The work guard is still held, so run() would not return without this and the join would hang.
  ioc.stop();
  io.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::lock_guard lock(got.mu);
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_TRUE(got.lines[0].ends_with("http: exception in an I/O thread: thrown by a handler\n"))
      << got.lines[0];
  // An int has no text to add, so the line ends where the first one goes on with a colon and its
  // message.
  EXPECT_TRUE(got.lines[1].ends_with("http: exception in an I/O thread\n")) << got.lines[1];
}

}  // namespace
}  // namespace tarnwick::server
