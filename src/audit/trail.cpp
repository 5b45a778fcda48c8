/*
 * Hands audit entries from any thread to one detached writer thread, which formats each as journal
 * fields and sends it. The Trail object and the writer share one State through a shared_ptr, so
 * either may go first. write() puts an entry on the bounded queue and wakes the writer; the writer
 * takes it off, unlocks, sends it, then locks again to record the outcome. flush() waits for an
 * empty queue and an idle writer, since the last entry leaves the queue before it is sent.
 */
#include "audit/trail.hpp"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/errno.hpp"

namespace tarnwick::audit {

// mu guards the queue, the flags and the counters. log and sink are set before the thread starts
// and not changed after, so the writer calls them unlocked.
struct Trail::State {
  Log log;
  Sink sink;
  std::mutex mu;
  std::condition_variable wake;     // the writer: work or stop
  std::condition_variable emptied;  // flush: the queue was sent
  std::deque<Entry> queue;
  bool busy = false;  // the writer holds an entry it has not sent and reported yet
  bool stop = false;
  std::uint64_t dropped = 0;
  std::uint64_t droppedReported = 0;
  bool failing = false;  // the last send failed (reported once until one works)
};

namespace {

// The iovecs point into the strings of `fields`, which must live until the call returns. The
// const_cast only satisfies iovec's type: sending does not write to the data.
int sendToJournal(const std::vector<std::string>& fields) {
  std::vector<iovec> iov(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i)
    iov[i] = iovec{const_cast<char*>(fields[i].data()), fields[i].size()};
  return sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

void writerLoop(std::shared_ptr<Trail::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    // A stop does not cut the queue short: the loop goes on until the queue is empty and only then
    // returns.
    s->wake.wait(lock, [&] { return s->stop || !s->queue.empty(); });
    if (s->queue.empty()) return;  // stopped, and nothing left
    Entry e = std::move(s->queue.front());
    s->queue.pop_front();
    s->busy = true;
    // With 5 dropped and 3 already reported, this entry's turn logs 2. Entries are dropped only
    // while the queue is full, so a later turn is bound to come and report them.
    std::uint64_t newlyDropped = s->dropped - s->droppedReported;
    s->droppedReported = s->dropped;
    // The log and the sink may block, so both run without the lock; otherwise write() would wait
    // for the journal too.
    lock.unlock();
    if (newlyDropped > 0 && s->log)
      s->log("audit: " + std::to_string(newlyDropped) +
             " journal entries dropped: the journal does not keep up");
    int r = s->sink(journalFields(e));
    lock.lock();
    // Only the first failure of a run is logged: results of 0, -11, -11, 0, -11 give two lines.
    const bool report = r < 0 && !s->failing;
    s->failing = r < 0;
    if (report && s->log) {
      lock.unlock();
      s->log("audit: journal: " + util::errnoText(-r));
      lock.lock();
    }
    // Only now: a flush also waits for what was said about this entry.
    s->busy = false;
    if (s->queue.empty()) s->emptied.notify_all();
  }
}

}  // namespace

namespace {

// Each kind's MESSAGE_ID and TARNWICK_ACTION, in the order of Kind.
struct KindNames {
  std::string_view messageId;
  std::string_view action;
};
// Indexed by the enum's value without a bounds check, so a new Kind needs its row here at the same
// position.
constexpr std::array<KindNames, 6> kKinds = {{
    {"0304392c4b0a46b49a658c37d093da24", "start"},
    {"959fae65c20647c4b77c47d7dd8ab43a", "stop"},
    {"0bbff5b7035e4818ba630200b924799c", "restart"},
    {"c88103bdccd94c82bb6c05abdb4270ec", "update"},
    {"ca4ccaf5bdaa40d986a74e2da0322528", "refresh"},
    {"5b2ef4e8604549d4bae6728e32d72d38", "job"},
}};

}  // namespace

std::string_view messageId(Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)].messageId;
}

std::string_view actionName(Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)].action;
}

std::vector<std::string> journalFields(const Entry& e) {
  std::vector<std::string> f;
  // Eight is the number of fixed fields, the optional subject included.
  f.reserve(8 + e.extra.size());
  f.push_back("MESSAGE=" + e.message);
  f.push_back("MESSAGE_ID=" + std::string(messageId(e.kind)));
  f.push_back(e.success ? "PRIORITY=6" : "PRIORITY=3");
  f.push_back("SYSLOG_IDENTIFIER=tarnwick");
  f.push_back("TARNWICK_ACTION=" + std::string(actionName(e.kind)));
  if (!e.subjectField.empty()) f.push_back(e.subjectField + "=" + e.subject);
  f.push_back("TARNWICK_REMOTE=" + e.remote);
  f.push_back("TARNWICK_RESULT=" + e.result);
  for (const auto& [name, value] : e.extra) f.push_back(name + "=" + value);
  return f;
}

// The state is complete before the thread starts, as the writer reads it at once. The thread gets
// its own share of it.
Trail::Trail(Log log, Sink sink) : state_(std::make_shared<State>()) {
  state_->log = std::move(log);
  state_->sink = sink ? std::move(sink) : Sink(sendToJournal);
  std::thread(writerLoop, state_).detach();
}

Trail::~Trail() {
  std::lock_guard lock(state_->mu);
  state_->stop = true;
  state_->wake.notify_all();
}

void Trail::write(Entry entry) {
  std::lock_guard lock(state_->mu);
  // At the limit the new entry is the one lost; those already queued keep their place and order.
  if (state_->queue.size() >= kQueueLimit) {
    ++state_->dropped;
    return;
  }
  state_->queue.push_back(std::move(entry));
  state_->wake.notify_one();
}

bool Trail::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  // Returns the condition's value at the end, so false means that the limit passed with entries
  // still unsent.
  return state_->emptied.wait_for(lock, limit,
                                  [&] { return state_->queue.empty() && !state_->busy; });
}

std::uint64_t Trail::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

}  // namespace tarnwick::audit
