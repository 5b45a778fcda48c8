// The buffered line writer behind the request log, on real pipes: whole lines
// from many threads, a line out within the interval or at once when flushed
// or destroyed, and a descriptor that stops draining.
#include "app/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;

// Both ends of a pipe, closed when the test ends.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Reads what is there within `limit`, until `until` holds of it or EOF.
std::string readUntil(int fd, std::chrono::milliseconds limit,
                      const std::function<bool(const std::string&)>& until) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (!until(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string readToEnd(int fd) {
  return readUntil(fd, 60s, [](const std::string&) { return false; });
}

std::string line(int writer, int n) {
  return "writer " + std::to_string(writer) + " line " + std::to_string(n) + " " +
         std::string(static_cast<std::size_t>(n % 50), 'x') + "\n";
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  return lines;
}

// An interval long enough that nothing goes out unless asked.
BufferedLineWriter::Options held() {
  BufferedLineWriter::Options o;
  o.interval = std::chrono::hours(1);
  return o;
}

TEST(BufferedLineWriter, LinesFromManyThreadsComeOutWholeAndEachThreadsInOrder) {
  Pipe p;
  constexpr int kThreads = 8, kLines = 2000;
  std::future<std::string> drained = std::async(std::launch::async, [&] { return readToEnd(p.r); });
  {
    BufferedLineWriter out(p.w);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&out, t] {
        for (int i = 0; i < kLines; ++i) out.write(line(t, i));
      });
    for (auto& w : writers) w.join();
    EXPECT_TRUE(out.flush(30s));
  }
  p.closeWrite();
  std::map<int, int> next;
  std::regex form("writer (\\d+) line (\\d+) x*\n");
  std::size_t count = 0;
  for (const auto& l : split(drained.get())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, form)) << l;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    ASSERT_EQ(l, line(t, i));
    ASSERT_EQ(i, next[t]++) << "writer " << t;
    ++count;
  }
  EXPECT_EQ(count, std::size_t{kThreads} * kLines);
}

// Lines written one after another come out in that order, whichever threads
// wrote them: three threads take turns, each writing only once the line
// before it was written, in one batch and then across a flush.
TEST(BufferedLineWriter, LinesComeOutInTheOrderTheyWereWrittenAcrossThreads) {
  Pipe p;
  constexpr int kThreads = 3, kLines = 300;
  std::future<std::string> drained = std::async(std::launch::async, [&] { return readToEnd(p.r); });
  std::string want;
  for (int i = 0; i < kLines; ++i) want += line(i % kThreads, i);
  {
    BufferedLineWriter out(p.w, held());
    std::mutex mu;
    std::condition_variable turn;
    int next = 0;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = t; i < kLines; i += kThreads) {
          std::unique_lock lock(mu);
          turn.wait(lock, [&] { return next == i; });
          out.write(line(t, i));
          if (i == kLines / 2) {
            EXPECT_TRUE(out.flush(30s));
          }
          ++next;
          turn.notify_all();
        }
      });
    for (auto& w : writers) w.join();
    EXPECT_TRUE(out.flush(30s));
  }
  p.closeWrite();
  EXPECT_EQ(drained.get(), want);
}

// A thread's lines go to memory of its own: one that moves between writers,
// and threads that come and go, keep every line and its order.
TEST(BufferedLineWriter, AThreadMovingBetweenWritersAndShortLivedThreadsKeepEveryLineInOrder) {
  Pipe a, b;
  std::future<std::string> drainedA =
      std::async(std::launch::async, [&] { return readToEnd(a.r); });
  std::future<std::string> drainedB =
      std::async(std::launch::async, [&] { return readToEnd(b.r); });
  std::string wantA, wantB;
  {
    BufferedLineWriter outA(a.w, held()), outB(b.w, held());
    for (int i = 0; i < 300; ++i) {
      outA.write(line(0, i));
      wantA += line(0, i);
      outB.write(line(1, i));
      wantB += line(1, i);
      if (i % 100 == 99) {
        EXPECT_TRUE(outA.flush(30s));
      }
    }
    for (int t = 0; t < 50; ++t) {
      std::thread([&outB, t] {
        for (int i = 0; i < 3; ++i) outB.write(line(2 + t, i));
      }).join();
      for (int i = 0; i < 3; ++i) wantB += line(2 + t, i);
    }
    EXPECT_TRUE(outA.flush(30s));
    EXPECT_TRUE(outB.flush(30s));
  }
  a.closeWrite();
  b.closeWrite();
  EXPECT_EQ(drainedA.get(), wantA);
  EXPECT_EQ(drainedB.get(), wantB);
}

// Under load the threads together hold about one batch, not one each: lines
// go out once they add up to a batch, though no thread's own reach one.
TEST(BufferedLineWriter, ThreadsTogetherHoldAboutOneBatch) {
  Pipe p;
  BufferedLineWriter::Options o = held();
  o.batch = 16 * 1024;
  BufferedLineWriter out(p.w, o);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&out, t] {
      for (std::size_t bytes = 0; bytes < 12 * 1024;) {
        const std::string l = line(t, static_cast<int>(bytes));
        out.write(l);
        bytes += l.size();
      }
    });
  for (auto& w : writers) w.join();
  const std::string early =
      readUntil(p.r, 10s, [](const std::string& s) { return s.size() >= 4096; });
  EXPECT_GE(early.size(), 4096u) << "nothing went out before the interval";
  EXPECT_TRUE(out.flush(30s));
}

// Each write(2) on a datagram socket arrives as one datagram: the count shows
// how many system calls the lines took.
TEST(BufferedLineWriter, LinesWrittenTogetherShareOneWrite) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  BufferedLineWriter::Options o = held();
  o.limit = 32 * 1024;
  std::string all;
  {
    BufferedLineWriter out(fds[1], o);
    for (int i = 0; i < 100; ++i) {
      out.write(line(0, i));
      all += line(0, i);
    }
    EXPECT_TRUE(out.flush(30s));
  }
  ::close(fds[1]);
  std::vector<std::string> datagrams;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, 0)) > 0;)
    datagrams.emplace_back(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0], all);
}

TEST(BufferedLineWriter, ALineGoesOutWithinTheIntervalWithoutFurtherWrites) {
  Pipe p;
  BufferedLineWriter out(p.w);  // the default interval
  out.write("one\n");
  out.write("two\n");
  // The interval is a bound on the delay, not a figure tested here: the
  // deadline only keeps a lost line from hanging the test.
  EXPECT_EQ(readUntil(p.r, 30s, [](const std::string& s) { return s.size() >= 8; }), "one\ntwo\n");
}

TEST(BufferedLineWriter, WhatIsHeldGoesOutOnFlushAndOnDestruction) {
  Pipe p;
  {
    BufferedLineWriter out(p.w, held());
    EXPECT_TRUE(out.flush(0s));  // nothing written yet: nothing to wait for
    out.write("flushed\n");
    EXPECT_TRUE(out.flush(30s));
    EXPECT_EQ(readUntil(p.r, 30s, [](const std::string& s) { return s.size() >= 8; }), "flushed\n");
    out.write("at the end\n");
    out.write("and this\n");
  }
  p.closeWrite();
  EXPECT_EQ(readToEnd(p.r), "at the end\nand this\n");
}

// Writes past what the log can hold to `out`, which nobody reads until every
// write has returned, then drains it: the writers go on at once, the memory
// held is bounded, the lines kept come out whole and in order, and the
// notices on `err` count every line that did not.
void expectStalledLinesDroppedAndCounted(Pipe& out, Pipe& err) {
  ::fcntl(out.w, F_SETPIPE_SZ, 4096);
  // About 3.6 MB, past the most the log can hold in any timing: a batch being
  // written and a full shard behind it (1 MiB each), and the pipe. Half as
  // many (1.8 MB) could all be held when the writer took a batch early.
  constexpr int kLines = 80000;
  std::string kept;
  {
    Log log(out.w, err.w);
    auto writing = std::async(std::launch::async, [&] {
      for (int i = 0; i < kLines; ++i) log.out.write(line(0, i));
    });
    const bool returned = writing.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a write waited on the full pipe";
    std::future<std::string> drained =
        std::async(std::launch::async, [&] { return readToEnd(out.r); });
    EXPECT_TRUE(log.out.flush(60s));
    writing.wait();
    out.closeWrite();
    kept = drained.get();
  }
  const auto lines = split(kept);
  ASSERT_GT(lines.size(), 0u);
  ASSERT_LT(lines.size(), std::size_t{kLines});
  // The oldest lines first; a batch taken once lines were being dropped
  // leaves a gap before the lines after it.
  int last = -1;
  std::regex form("writer 0 line (\\d+) x*\n");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, form)) << l;
    const int i = std::stoi(m[1]);
    ASSERT_EQ(l, line(0, i));
    ASSERT_GT(i, last);
    last = i;
  }
  // At most the batch being written, the lines waiting behind it, and the pipe.
  EXPECT_LE(kept.size(), (std::size_t{2} << 20) + (std::size_t{64} << 10));

  // One notice for each time lines were dropped.
  err.closeWrite();
  std::regex notice(
      "(<4>)?\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} request log: (\\d+) lines? dropped "
      "while standard output did not drain\n");
  std::size_t counted = 0;
  const auto notices = split(readToEnd(err.r));
  ASSERT_FALSE(notices.empty());
  for (const auto& n : notices) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(n, m, notice)) << n;
    counted += std::stoul(m[2]);
  }
  EXPECT_EQ(counted, kLines - lines.size());
}

TEST(BufferedLineWriter, ADescriptorThatStopsDrainingDropsLinesAndCountsThem) {
  Pipe out, err;
  expectStalledLinesDroppedAndCounted(out, err);
}

// Standard output that another process sharing it made non-blocking: a full
// pipe is no reason to lose a batch unseen.
TEST(BufferedLineWriter, ANonBlockingDescriptorThatStopsDrainingLosesNoLineUncounted) {
  Pipe out, err;
  ASSERT_EQ(::fcntl(out.w, F_SETFL, ::fcntl(out.w, F_GETFL) | O_NONBLOCK), 0);
  expectStalledLinesDroppedAndCounted(out, err);
}

}  // namespace
}  // namespace tarnwick::app
