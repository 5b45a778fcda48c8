#include "app/log.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "http/reqlog.hpp"
#include "service/notify.hpp"

namespace tarnwick::app {

namespace {

using Clock = std::chrono::steady_clock;

// How long the destructor waits for the lines still held.
constexpr auto kExitWait = std::chrono::seconds(2);

// Writes every piece, in order, with as few calls as the descriptor allows.
// Gives up when the descriptor fails: there is nowhere to report it. With
// `waitForRoom`, a descriptor that another process made non-blocking is
// waited for as a blocking one would be, so that its lines are kept, or
// dropped and counted, as on any descriptor that does not drain.
void writeAll(int fd, std::span<iovec> pieces, bool waitForRoom = false) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, pieces.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForRoom) {
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n <= 0) return;
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
}

void writeAll(int fd, std::string_view text) {
  iovec piece{const_cast<char*>(text.data()), text.size()};
  writeAll(fd, std::span<iovec>(&piece, 1));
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

// What one thread has written and the writer has not yet taken. Each writing
// thread appends to its own, so that threads serving requests at the same
// time never wait on each other, nor on one shared lock, for a log line.
struct BufferedLineWriter::Shard {
  // Where each write kept in `pending` ends, and its place in the order of
  // all threads' writes: the writer merges the shards by it.
  struct Mark {
    std::uint64_t seq;
    std::size_t end;
  };

  std::mutex mu;
  std::string pending;
  std::vector<Mark> marks;
  std::uint64_t dropped = 0;  // lines, since the writer last took `pending`
  bool dropping = false;      // from the first line dropped to the next take
  bool urged = false;         // the writer was told that `pending` is a full batch
  bool orphaned = false;      // its thread writes to another shard now, or has ended
  // The shard's share of a batch: the writer is urged once this much waits,
  // so that all threads together hold about one batch under load.
  std::size_t batch = 0;
  // Only the writer thread's: what it took, being written, and the share then.
  std::string taken;
  std::vector<Mark> takenMarks;
  std::size_t takenBatch = 0;

  // Nothing for the writer: no line kept, none dropped. With `mu` held.
  bool empty() const { return pending.empty() && dropped == 0; }
};

namespace {

// The shards the calling thread writes to, of the last few writers it wrote
// to. When the thread ends, or drops a writer for another, the writer lets
// the shard go once it is empty.
struct ThreadShards {
  struct Entry {
    std::uint64_t writer = 0;
    std::shared_ptr<BufferedLineWriter::Shard> shard;
  };
  static constexpr std::size_t kKept = 4;
  std::array<Entry, kKept> entries;  // the most recently added first
  ~ThreadShards() {
    for (Entry& e : entries) leave(e);
  }

  static void leave(Entry& e) {
    if (!e.shard) return;
    std::lock_guard lock(e.shard->mu);
    e.shard->orphaned = true;
  }
  BufferedLineWriter::Shard* find(std::uint64_t writer) const {
    for (const Entry& e : entries)
      if (e.writer == writer) return e.shard.get();
    return nullptr;
  }
  void add(std::uint64_t writer, std::shared_ptr<BufferedLineWriter::Shard> shard) {
    leave(entries.back());
    std::move_backward(entries.begin(), entries.end() - 1, entries.end());
    entries.front() = {writer, std::move(shard)};
  }
};

thread_local ThreadShards tlsShards;

std::atomic<std::uint64_t> nextWriterId{1};

}  // namespace

struct BufferedLineWriter::State : std::enable_shared_from_this<State> {
  State(int f, Options o) : fd(f), opt(std::move(o)) {}

  const int fd;
  const Options opt;
  const std::uint64_t id = nextWriterId.fetch_add(1);

  std::mutex mu;
  std::condition_variable wake;     // the writer thread waits on it
  std::condition_variable written;  // flush() waits on it
  std::thread thread;               // started by the first write
  bool threadFailed = false;        // no thread could be started: writes go out in line
  std::vector<std::shared_ptr<Shard>> shards;
  bool work = false;           // a shard has lines the writer has not been told of
  Clock::time_point since;     // when `work` was set
  bool urged = false;          // a shard holds a full batch
  bool writing = false;        // the writer has taken lines it has not yet written
  std::uint64_t takes = 0;     // rounds of taking begun
  std::uint64_t finished = 0;  // of them, written
  bool flushWanted = false;
  bool stopping = false;
  // The order of the writes kept, across threads; taken under the shard's lock.
  std::atomic<std::uint64_t> nextSeq{0};

  Shard* shardOfThisThread();
  // Tells the writer of a shard's first line since it last took them, or of a full batch.
  void tell(bool firstLine, bool full);
  bool quiet();
  // Shares the batch out among the shards; called with `mu` held.
  void shareBatch();
  // Takes every shard's lines at one moment; returns the lines dropped.
  std::uint64_t takeAll(const std::vector<std::shared_ptr<Shard>>& round);
  void run();
};

BufferedLineWriter::Shard* BufferedLineWriter::State::shardOfThisThread() {
  if (Shard* mine = tlsShards.find(id)) return mine;
  auto shard = std::make_shared<Shard>();
  {
    std::lock_guard lock(mu);
    if (!thread.joinable() && !threadFailed) {
      try {
        thread = std::thread([self = shared_from_this()] { self->run(); });
      } catch (const std::system_error&) {
        threadFailed = true;
      }
    }
    if (threadFailed) return nullptr;
    shards.push_back(shard);
    shareBatch();
  }
  Shard* mine = shard.get();
  tlsShards.add(id, std::move(shard));
  return mine;
}

void BufferedLineWriter::State::tell(bool firstLine, bool full) {
  bool wakeUp = false;
  {
    std::lock_guard lock(mu);
    if (firstLine && !work) {
      work = true;
      since = Clock::now();
      wakeUp = true;
    }
    if (full && !urged) wakeUp = urged = true;
  }
  if (wakeUp) wake.notify_one();
}

// Called with `mu` held.
bool BufferedLineWriter::State::quiet() {
  if (writing) return false;
  for (const auto& shard : shards) {
    std::lock_guard lock(shard->mu);
    if (!shard->empty()) return false;
  }
  return true;
}

void BufferedLineWriter::State::shareBatch() {
  constexpr std::size_t kSmallestShare = 4096;
  const std::size_t share = std::max(std::min(opt.batch, kSmallestShare),
                                     opt.batch / std::max<std::size_t>(1, shards.size()));
  for (const auto& shard : shards) {
    std::lock_guard lock(shard->mu);
    shard->batch = share;
  }
}

std::uint64_t BufferedLineWriter::State::takeAll(const std::vector<std::shared_ptr<Shard>>& round) {
  // All the shards' locks at once: a write that took its number before one
  // taken here is taken here too, so no later line can go out before it.
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(round.size());
  for (const auto& shard : round) locks.emplace_back(shard->mu);
  std::uint64_t lost = 0;
  for (const auto& shard : round) {
    shard->taken.swap(shard->pending);
    shard->takenMarks.swap(shard->marks);
    lost += shard->dropped;
    shard->dropped = 0;
    shard->dropping = false;
    shard->urged = false;
    shard->takenBatch = shard->batch;
  }
  return lost;
}

namespace {

// The shards' lines in the order they were written, as pieces of the shards'
// own memory; the lines of one shard that follow each other are one piece.
void mergeInOrder(const std::vector<std::shared_ptr<BufferedLineWriter::Shard>>& round,
                  std::vector<iovec>& pieces) {
  std::vector<std::size_t> next(round.size(), 0);
  std::size_t last = round.size();  // the shard of the last piece
  for (;;) {
    std::size_t pick = round.size();
    for (std::size_t i = 0; i < round.size(); ++i) {
      const auto& marks = round[i]->takenMarks;
      if (next[i] < marks.size() &&
          (pick == round.size() || marks[next[i]].seq < round[pick]->takenMarks[next[pick]].seq))
        pick = i;
    }
    if (pick == round.size()) return;
    const auto& shard = *round[pick];
    const std::size_t begin = next[pick] == 0 ? 0 : shard.takenMarks[next[pick] - 1].end;
    const std::size_t end = shard.takenMarks[next[pick]++].end;
    if (pick == last) {
      pieces.back().iov_len += end - begin;
    } else {
      pieces.push_back({const_cast<char*>(shard.taken.data()) + begin, end - begin});
      last = pick;
    }
  }
}

}  // namespace

void BufferedLineWriter::State::run() {
  std::vector<std::shared_ptr<Shard>> round;
  std::vector<iovec> pieces;
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [&] { return stopping || flushWanted || work; });
    // Lines that come meanwhile share the write; a full batch goes at once,
    // which keeps the memory held under load small.
    if (!stopping && !flushWanted)
      wake.wait_until(lock, since + opt.interval, [&] { return stopping || flushWanted || urged; });
    const bool last = stopping;
    work = urged = flushWanted = false;
    writing = true;
    const std::uint64_t take = ++takes;
    round = shards;
    lock.unlock();

    // A shard's lines are taken in one swap: its thread waits at most for
    // the swaps of all of them.
    const std::uint64_t lost = takeAll(round);
    pieces.clear();
    mergeInOrder(round, pieces);
    writeAll(fd, pieces, true);
    if (lost > 0 && opt.notice && opt.report) opt.report(opt.notice(lost));
    for (const auto& shard : round) {
      // What a stall made grow is given back.
      if (shard->taken.capacity() > 2 * shard->takenBatch) {
        std::string().swap(shard->taken);
        std::vector<Shard::Mark>().swap(shard->takenMarks);
      } else {
        shard->taken.clear();
        shard->takenMarks.clear();
      }
    }
    round.clear();

    lock.lock();
    // A shard whose thread has moved on goes once it is empty.
    const auto gone = std::erase_if(shards, [](const std::shared_ptr<Shard>& shard) {
      std::lock_guard shardLock(shard->mu);
      return shard->orphaned && shard->empty();
    });
    if (gone > 0) shareBatch();
    writing = false;
    finished = take;
    written.notify_all();
    if (last) return;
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
  Shard* shard = s.shardOfThisThread();
  if (!shard) {
    // No thread to write for us: write in line rather than lose the line.
    std::lock_guard lock(s.mu);
    writeAll(s.fd, text);
    return;
  }
  bool firstLine = false, full = false;
  {
    std::lock_guard lock(shard->mu);
    firstLine = shard->empty();
    if (shard->dropping || shard->pending.size() + text.size() > s.opt.limit) {
      // Once one line is dropped, every later one is too until the writer
      // catches up: the lines kept are the oldest, and the count follows them.
      shard->dropping = true;
      shard->dropped += std::max<std::size_t>(
          1, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    } else {
      shard->pending.append(text);
      shard->marks.push_back(
          {s.nextSeq.fetch_add(1, std::memory_order_relaxed), shard->pending.size()});
    }
    if (!shard->urged && shard->pending.size() >= shard->batch) full = shard->urged = true;
  }
  // The writer sleeps until there is something to do, then gathers for an
  // interval: only a shard's first line of a batch, or a batch filling up, wakes it.
  if (firstLine || full) s.tell(firstLine, full);
}

bool BufferedLineWriter::flush(std::chrono::steady_clock::duration limit) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.thread.joinable() || s.quiet()) return true;
  // Lines written before this call are taken by the next round at the latest.
  const std::uint64_t target = s.takes + 1;
  s.flushWanted = true;
  s.wake.notify_one();
  return s.written.wait_for(lock, limit, [&] { return s.finished >= target; });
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
