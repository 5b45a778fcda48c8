/*
 * Turns one transaction's queued signals into a single result, an exit value or an error. A watch
 * holds either a connection of its own or a share in the watcher, and finish() picks the cleanup
 * by which of the two pointers is set, then clears it. waitFinished() reads the queue through
 * waitForFinished() and then calls finish(), so a later wait on the same watch fails at once.
 */
#include "packagekit/watch.hpp"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "async/cancel.hpp"
#include "dbus/connection.hpp"

namespace tarnwick::packagekit {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The queue and path are taken by value so that the coroutine owns them across its suspensions.
// The limit covers the whole wait, not each signal.
asio::awaitable<Result<std::uint32_t>> waitForFinished(std::shared_ptr<dbus::SignalQueue> queue,
                                                       std::string path,
                                                       Clock::duration limitDuration,
                                                       TransactionEvents events) {
  const auto now = Clock::now();
  // Compares before adding, since now plus a huge duration would overflow: duration::max() exceeds
  // the room left and gives time_point::max(), while ten minutes gives now plus ten minutes.
  const auto limit = Clock::time_point::max() - now > limitDuration ? now + limitDuration
                                                                    : Clock::time_point::max();
  std::optional<Error> seen;
  for (;;) {
    auto w = co_await nextOnPath(*queue, path, limit);
    if (w.end != TxEnd::Signal) co_return waitEnded(w.end, path, Stage::Finish);
    const dbus::Message& sig = w.signal;
    // Comes before the signal is judged, so the listener hears of Finished too before the wait
    // returns.
    if (events)
      for (const auto& ev : transactionEvents(sig)) events(ev);
    const std::string name = sig.name();
    if (name == kSigErrorCode) {
      // The transaction still runs to Finished; keep the first error.
      if (!seen) seen = packageKitError(sig);
    } else if (name == kSigFinished) {
      if (seen) co_return *seen;
      // (exit, runtime)
      std::uint32_t exitCode = 0;
      // An earlier reader may have moved the message's cursor, so reading restarts at the first
      // argument. The read gives 0 at the end of the message and a negative value on a type
      // mismatch.
      if (sd_bus_message_rewind(sig.get(), 1) < 0 ||
          sd_bus_message_read_basic(sig.get(), 'u', &exitCode) <= 0)
        co_return Error("Finished signal without exit code", Error::Kind::Unavailable);
      co_return exitCode;
    }
  }
}

}  // namespace

// executor_ is read from the member conn_, as the parameter is already moved from; this relies on
// conn_ being declared before executor_.
TransactionWatch::TransactionWatch(std::shared_ptr<dbus::Connection> conn,
                                   std::shared_ptr<dbus::SignalQueue> queue, std::string path,
                                   std::vector<std::string> rules)
    : conn_(std::move(conn)),
      executor_(conn_ ? conn_->executor() : asio::any_io_executor()),
      queue_(std::move(queue)),
      path_(std::move(path)),
      rules_(std::move(rules)) {
  // The watch outlives the request: no request's deadline applies to it, nor
  // does it count against the bound on connections.
  if (conn_) {
    conn_->setDeadline(Clock::time_point::max());
    conn_->releaseSlot();
  }
}

// `watcher` must not be null, as it is dereferenced here.
TransactionWatch::TransactionWatch(std::shared_ptr<TransactionWatcher::State> watcher,
                                   std::shared_ptr<dbus::SignalQueue> queue, std::string path)
    : watcher_(std::move(watcher)),
      executor_(watcherExecutor(*watcher_)),
      queue_(std::move(queue)),
      path_(std::move(path)) {}

TransactionWatch::~TransactionWatch() {
  finish();
}

void TransactionWatch::finish() {
  if (watcher_) {
    releaseTransaction(*watcher_, path_, std::move(queue_));
    watcher_.reset();
    return;
  }
  // Makes a repeated call harmless, such as the destructor's after a completed wait.
  if (!conn_) return;
  conn_->unregisterQueue(queue_);
  // Must precede close(), as the removal goes out over this connection.
  removeMatches(*conn_, rules_);
  conn_->close();
  conn_.reset();
  queue_.reset();
}

asio::awaitable<Result<std::uint32_t>> TransactionWatch::waitFinished(Clock::duration limit,
                                                                      TransactionEvents events) {
  if (!conn_ && !watcher_) co_return Error("transaction watch already finished");
  // The connection's reader fills the queue on its own executor's thread; a
  // wait from another thread would race it and could miss the last signal.
  if (co_await asio::this_coro::executor != executor_)
    co_return Error("transaction watch awaited off its connection's executor");
  auto r =
      co_await async::noThrowOnCancel(waitForFinished(queue_, path_, limit, std::move(events)));
  finish();
  co_return r;
}

}  // namespace tarnwick::packagekit
