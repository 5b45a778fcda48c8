#include "app/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "http/reqlog.hpp"
#include "service/notify.hpp"

namespace tarnwick::app {

namespace {

using Clock = std::chrono::steady_clock;

// How long the destructor waits for the lines still held.
constexpr auto kExitWait = std::chrono::seconds(2);

// Gives up when the descriptor fails: there is nowhere to report it.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct LineWriter::State {
  std::mutex mu;
  int fd;

  void write(std::string_view text) {
    std::lock_guard lock(mu);
    writeAll(fd, text);
  }
};

LineWriter::LineWriter(int fd) : state_(std::make_shared<State>()) {
  state_->fd = fd;
}

void LineWriter::write(std::string_view text) {
  state_->write(text);
}

std::function<void(std::string_view)> LineWriter::shared() const {
  return [st = state_](std::string_view text) { st->write(text); };
}

struct BufferedLineWriter::State {
  State(int f, Options o) : fd(f), opt(std::move(o)) {}

  const int fd;
  const Options opt;

  std::mutex mu;
  std::condition_variable wake;     // the writer thread waits on it
  std::condition_variable written;  // flush() waits on it
  std::thread thread;               // started by the first write
  std::string pending;
  Clock::time_point since;     // when there was last something to do
  std::uint64_t dropped = 0;   // lines, since the last batch
  bool dropping = false;       // from the first line dropped to the next batch
  bool urged = false;          // the writer was told that a batch is full
  std::uint64_t accepted = 0;  // writes taken, kept or dropped
  std::uint64_t done = 0;      // of them, written (or dropped and counted)
  bool flushWanted = false;
  bool stopping = false;

  bool idle() const { return pending.empty() && !dropping; }
  void run();
};

void BufferedLineWriter::State::run() {
  std::string batch;
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [&] { return stopping || flushWanted || !idle(); });
    if (idle()) {
      done = accepted;
      flushWanted = false;
      written.notify_all();
      if (stopping) return;
      continue;
    }
    // Lines that come meanwhile share the write; a full batch goes at once,
    // which keeps the memory held under load small.
    wake.wait_until(lock, since + opt.interval,
                    [&] { return stopping || flushWanted || pending.size() >= opt.batch; });
    batch.swap(pending);
    const std::uint64_t lost = dropped;
    const std::uint64_t upTo = accepted;
    dropped = 0;
    dropping = false;
    urged = false;
    flushWanted = false;
    lock.unlock();
    writeAll(fd, batch);
    if (lost > 0 && opt.notice && opt.report) opt.report(opt.notice(lost));
    // What a stall made grow is given back.
    if (batch.capacity() > 2 * opt.batch)
      std::string().swap(batch);
    else
      batch.clear();
    lock.lock();
    done = upTo;
    written.notify_all();
  }
}

BufferedLineWriter::BufferedLineWriter(int fd) : BufferedLineWriter(fd, Options{}) {}

BufferedLineWriter::BufferedLineWriter(int fd, Options options)
    : state_(std::make_shared<State>(fd, std::move(options))) {}

BufferedLineWriter::~BufferedLineWriter() {
  const bool drained = flush(kExitWait);
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (!state_->thread.joinable()) return;
  // A writer stuck on a descriptor that never drains keeps its own reference
  // to the state; the process ends around it.
  if (drained)
    state_->thread.join();
  else
    state_->thread.detach();
}

void BufferedLineWriter::write(std::string_view text) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.thread.joinable()) {
    try {
      s.thread = std::thread([st = state_] { st->run(); });
    } catch (const std::system_error&) {
      // No thread to write for us: write in line rather than lose the line.
      writeAll(s.fd, text);
      return;
    }
  }
  const bool wasIdle = s.idle();
  if (wasIdle) s.since = Clock::now();
  ++s.accepted;
  if (s.dropping || s.pending.size() + text.size() > s.opt.limit) {
    // Once one line is dropped, every later one is too until the writer
    // catches up: the lines kept are the oldest, and the count follows them.
    s.dropping = true;
    s.dropped += std::max<std::size_t>(
        1, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  } else {
    s.pending.append(text);
  }
  // The writer sleeps until there is something to do, then gathers for an
  // interval: only the first line of a batch, or a batch filling up, wakes it.
  bool wake = wasIdle;
  if (!s.urged && s.pending.size() >= s.opt.batch) wake = s.urged = true;
  lock.unlock();
  if (wake) s.wake.notify_one();
}

bool BufferedLineWriter::flush(std::chrono::steady_clock::duration limit) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const std::uint64_t target = s.accepted;
  if (!s.thread.joinable() || s.done >= target) return true;
  s.flushWanted = true;
  s.wake.notify_one();
  return s.written.wait_for(lock, limit, [&] { return s.done >= target; });
}

namespace {

std::string droppedNotice(std::uint64_t n) {
  return service::StderrPriority(4) + http::formatLogPrefix(std::chrono::system_clock::now()) +
         "request log: " + std::to_string(n) + (n == 1 ? " line" : " lines") +
         " dropped while standard output did not drain\n";
}

}  // namespace

Log::Log() : Log(STDOUT_FILENO, STDERR_FILENO) {}

Log::Log(int outFd, int errFd)
    : err(errFd), out(outFd, {.notice = droppedNotice, .report = err.shared()}) {}

}  // namespace tarnwick::app
