#include "packagekit/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "async/cancel.hpp"
#include "async/one_shot.hpp"
#include "dbus/connection.hpp"

namespace tarnwick::packagekit {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The kept transactions and their queues are shared by all threads under mu;
// the connection and everything it receives belong to ex, where a kept queue
// and the signals in it are also dropped (sd-bus messages are not to be
// touched by two threads).
struct TransactionWatcher::State : std::enable_shared_from_this<TransactionWatcher::State> {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

  // A queue for the signals of transaction `path` from now on, or null while
  // the connection is not subscribed. Any thread.
  std::shared_ptr<dbus::SignalQueue> keepNow(const std::string& path);
  // Stops keeping the queue's signals. Any thread.
  void release(const std::string& path, std::shared_ptr<dbus::SignalQueue> queue);
  // On ex: the connection open and subscribed, by this call or by the one
  // under way, which the others wait for.
  asio::awaitable<Status> open(Clock::time_point deadline);
  asio::awaitable<Status> connect(Clock::time_point deadline);
  // On ex: hands each signal to the queues of its path, until the connection ends.
  asio::awaitable<void> dispatch(std::shared_ptr<dbus::Connection> c,
                                 std::shared_ptr<dbus::SignalQueue> all);
  void route(const dbus::Message& sig);

  const asio::any_io_executor ex;
  mutable std::mutex mu;  // guards subscribed and kept
  bool subscribed = false;
  std::multimap<std::string, std::shared_ptr<dbus::SignalQueue>> kept;
  // On ex only.
  std::shared_ptr<dbus::Connection> conn;
  bool opening = false;
  std::vector<std::shared_ptr<async::OneShot<Status>>> openWaiters;
};

namespace {

// What the watcher's connection subscribes to, once for all transactions: their
// own signals and property changes, and PackageKit's name losing its owner.
std::vector<std::string> watcherRules() {
  const std::string fromPackageKit = std::string("type='signal',sender='") + kPackageKitDest + "',";
  return {fromPackageKit + "interface='" + kTransactionIface + "'",
          fromPackageKit + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
          ownerRule()};
}

Error canceledError() {
  return Error(async::kCanceledText, Error::Kind::Canceled);
}

// The watcher's connection, opened on its executor; the caller waits on its own
// executor, until the deadline at most.
asio::awaitable<Status> openWatcher(std::shared_ptr<TransactionWatcher::State> s,
                                    Clock::time_point deadline) {
  // Counted as work of the caller's context while the open holds it (see async::onPool).
  auto home =
      asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  auto shot = std::make_shared<async::OneShot<Status>>(canceledError());
  asio::co_spawn(s->ex, s->open(deadline),
                 [s, shot, home](std::exception_ptr e, Status st) mutable {
                   if (e) st = Error("watch transactions: " + exceptionText(e));
                   asio::post(home, [shot = std::move(shot), st = std::move(st)]() mutable {
                     shot->complete(std::move(st));
                   });
                 });
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([weak = std::weak_ptr(shot)](boost::system::error_code ec) {
    if (ec) return;
    if (auto w = weak.lock()) w->complete(Error("no reply in time", Error::Kind::Unavailable));
  });
  Status st = co_await shot->wait();
  timer.cancel();
  co_return st;
}

}  // namespace

std::shared_ptr<dbus::SignalQueue> TransactionWatcher::State::keepNow(const std::string& path) {
  std::lock_guard lock(mu);
  if (!subscribed) return nullptr;
  auto queue = std::make_shared<dbus::SignalQueue>();
  kept.emplace(path, queue);
  return queue;
}

void TransactionWatcher::State::release(const std::string& path,
                                        std::shared_ptr<dbus::SignalQueue> queue) {
  {
    std::lock_guard lock(mu);
    auto [from, to] = kept.equal_range(path);
    for (auto it = from; it != to; ++it) {
      if (it->second != queue) continue;
      kept.erase(it);
      break;
    }
  }
  asio::post(ex, [queue = std::move(queue)]() mutable { queue.reset(); });
}

asio::awaitable<Status> TransactionWatcher::State::open(Clock::time_point deadline) {
  {
    std::lock_guard lock(mu);
    if (subscribed) co_return Status();
  }
  if (opening) {
    auto shot = std::make_shared<async::OneShot<Status>>(canceledError());
    openWaiters.push_back(shot);
    co_return co_await shot->wait();
  }
  opening = true;
  Status st = co_await connect(deadline);
  opening = false;
  for (auto& w : std::exchange(openWaiters, {})) w->complete(st);
  co_return st;
}

asio::awaitable<Status> TransactionWatcher::State::connect(Clock::time_point deadline) {
  auto opened = co_await dbus::Connection::open(dbus::Connection::systemBusAddress(), deadline);
  if (!opened.ok()) co_return opened.error();
  std::shared_ptr<dbus::Connection> c = std::move(*opened);
  // Before the first rule is in place: nothing that comes after it is missed.
  auto all = c->registerQueue();
  for (const auto& rule : watcherRules()) {
    auto added = co_await callBus(*c, "AddMatch", rule);
    if (!added.ok()) {
      c->close();
      co_return Error::wrap("add match", added.error());
    }
  }
  // Long-lived: no request's deadline applies to it from now on.
  c->setDeadline(Clock::time_point::max());
  conn = c;
  {
    std::lock_guard lock(mu);
    subscribed = true;
  }
  asio::co_spawn(ex, dispatch(std::move(c), std::move(all)), asio::detached);
  co_return Status();
}

asio::awaitable<void> TransactionWatcher::State::dispatch(std::shared_ptr<dbus::Connection> c,
                                                          std::shared_ptr<dbus::SignalQueue> all) {
  auto keep = shared_from_this();
  for (;;) {
    auto w = co_await all->next(Clock::time_point::max());
    if (w.end != dbus::WaitEnd::Signal) break;
    route(w.signal);
  }
  // The connection ended: every watch on it has lost its transaction, and the
  // next one opens a new connection.
  std::multimap<std::string, std::shared_ptr<dbus::SignalQueue>> lost;
  {
    std::lock_guard lock(mu);
    subscribed = false;
    lost.swap(kept);
  }
  if (conn == c) conn.reset();
  c->close();
  for (auto& entry : lost) entry.second->close();
}

void TransactionWatcher::State::route(const dbus::Message& sig) {
  const bool left = packageKitLeft(sig);
  const std::string path = sig.path();
  std::lock_guard lock(mu);
  if (left) {
    for (auto& entry : kept) entry.second->push(dbus::Message::ref(sig.get()));
    return;
  }
  auto [from, to] = kept.equal_range(path);
  for (auto it = from; it != to; ++it) it->second->push(dbus::Message::ref(sig.get()));
}

TransactionWatcher::TransactionWatcher(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

TransactionWatcher::~TransactionWatcher() {
  // The connection is closed on its own executor; when that no longer runs,
  // it goes with the executor's context.
  asio::post(state_->ex, [s = state_] {
    if (s->conn) s->conn->close();
  });
}

asio::any_io_executor TransactionWatcher::executor() const {
  return state_->ex;
}

std::size_t TransactionWatcher::watching() const {
  std::lock_guard lock(state_->mu);
  return state_->kept.size();
}

bool TransactionWatcher::connected() const {
  std::lock_guard lock(state_->mu);
  return state_->subscribed;
}

asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> keepTransaction(
    std::shared_ptr<TransactionWatcher::State> s, const std::string& path,
    Clock::time_point deadline) {
  auto queue = s->keepNow(path);
  if (!queue) {
    Status opened = co_await openWatcher(s, deadline);
    if (!opened.ok()) co_return Error::wrap("watch transactions", opened.error());
    queue = s->keepNow(path);
    if (!queue) co_return Error("watch transactions: connection lost", Error::Kind::Unavailable);
  }
  co_return std::make_unique<TransactionWatch>(std::move(s), std::move(queue), path);
}

asio::any_io_executor watcherExecutor(const TransactionWatcher::State& s) {
  return s.ex;
}

void releaseTransaction(TransactionWatcher::State& s, const std::string& path,
                        std::shared_ptr<dbus::SignalQueue> queue) {
  s.release(path, std::move(queue));
}

}  // namespace tarnwick::packagekit
