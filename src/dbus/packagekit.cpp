#include "dbus/packagekit.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/cancel.hpp"
#include "async/one_shot.hpp"
#include "dbus/connection.hpp"
#include "util/errno.hpp"

namespace tarnwick::dbus {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDest = "org.freedesktop.PackageKit";
constexpr const char* kRootPath = "/org/freedesktop/PackageKit";
constexpr const char* kRootIface = "org.freedesktop.PackageKit";
constexpr const char* kTxIface = "org.freedesktop.PackageKit.Transaction";
constexpr const char* kBusDest = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusIface = "org.freedesktop.DBus";
constexpr const char* kSigPackage = "org.freedesktop.PackageKit.Transaction.Package";
constexpr const char* kSigErrorCode = "org.freedesktop.PackageKit.Transaction.ErrorCode";
constexpr const char* kSigFinished = "org.freedesktop.PackageKit.Transaction.Finished";
constexpr const char* kSigRequireRestart = "org.freedesktop.PackageKit.Transaction.RequireRestart";
constexpr auto kUpdatesLimit = std::chrono::seconds(60);
// How long a request may wait for PackageKit's authorization check.
constexpr auto kAuthLimit = std::chrono::seconds(30);

Error closedError() {
  return Error("client is closed");
}
Error appendError(int r) {
  return Error("append arguments: " + util::errnoText(-r));
}

std::string matchRule(const std::string& path) {
  return "type='signal',path='" + path + "',interface='" + kTxIface + "'";
}

asio::awaitable<Result<Message>> callBus(Connection& conn, const char* member,
                                         const std::string& rule) {
  auto m = conn.newMethodCall(kBusDest, kBusPath, kBusIface, member);
  if (!m.ok()) co_return m.error();
  int r = sd_bus_message_append(m->get(), "s", rule.c_str());
  if (r < 0) co_return appendError(r);
  co_return co_await conn.Call(std::move(*m));
}

// Fire and forget: its result is of no interest, and it must go out even when
// the operation was canceled.
void removeMatch(Connection& conn, const std::string& rule) {
  auto m = conn.newMethodCall(kBusDest, kBusPath, kBusIface, "RemoveMatch");
  if (!m.ok()) return;
  if (sd_bus_message_append(m->get(), "s", rule.c_str()) < 0) return;
  (void)conn.Send(std::move(*m));
}

asio::awaitable<Result<std::string>> newTransaction(Connection& conn) {
  auto wrap = [](Error e) { return Error::wrap("create transaction", std::move(e)); };
  auto m = conn.newMethodCall(kDest, kRootPath, kRootIface, "CreateTransaction");
  if (!m.ok()) co_return wrap(m.error());
  auto reply = co_await conn.Call(std::move(*m));
  if (!reply.ok()) co_return wrap(reply.error());
  auto path = replyObjectPath(*reply);
  if (!path.ok()) co_return wrap(path.error());
  co_return path;
}

// Arguments go into coroutines as named values: GCC 12 destroys braced
// temporaries inside a co_await expression twice.
enum class TxMethod { RefreshCache, GetUpdates, UpdatePackages, Resolve };

struct TxArgs {
  bool force = false;
  std::vector<std::string> ids;
};

asio::awaitable<Result<Message>> callTransaction(Connection& conn, const std::string& path,
                                                 TxMethod method, const TxArgs& args,
                                                 bool* sent = nullptr) {
  const char* member = method == TxMethod::RefreshCache     ? "RefreshCache"
                       : method == TxMethod::GetUpdates     ? "GetUpdates"
                       : method == TxMethod::UpdatePackages ? "UpdatePackages"
                                                            : "Resolve";
  auto m = conn.newMethodCall(kDest, path.c_str(), kTxIface, member);
  if (!m.ok()) co_return m.error();
  int r = 0;
  switch (method) {
    case TxMethod::RefreshCache:
      r = sd_bus_message_append(m->get(), "b", static_cast<int>(args.force));
      break;
    case TxMethod::GetUpdates:
      r = sd_bus_message_append(m->get(), "t", kFilterNone);
      break;
    case TxMethod::UpdatePackages:
    case TxMethod::Resolve: {
      r = sd_bus_message_append(
          m->get(), "t",
          method == TxMethod::Resolve ? kFilterInstalled : kTransactionFlagOnlyTrusted);
      if (r >= 0) r = sd_bus_message_open_container(m->get(), 'a', "s");
      for (const auto& id : args.ids) {
        if (r < 0) break;
        r = sd_bus_message_append_basic(m->get(), 's', id.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(m->get());
      break;
    }
  }
  if (r < 0) co_return appendError(r);
  co_return co_await conn.Call(std::move(*m), sent);
}

// Whether the peer itself answered a call with an error: the method did not
// run. NoReply is what the bus and sd-bus say of an answer that never came.
bool refusedByPeer(const Error& e) {
  return !e.name().empty() && e.name() != "org.freedesktop.DBus.Error.NoReply";
}

// The text argument after a signal's first one; nullopt when there are fewer
// than two arguments, empty text when the second is not a string.
std::optional<std::string> secondText(const Message& sig) {
  sd_bus_message* m = sig.get();
  if (sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_skip(m, nullptr) < 0) return std::nullopt;
  char type = 0;
  if (sd_bus_message_peek_type(m, &type, nullptr) <= 0) return std::nullopt;
  const char* s = nullptr;
  if (type != 's' || sd_bus_message_read_basic(m, 's', &s) < 0) return std::string();
  return std::string(s ? s : "");
}

// The PackageKit error carried by an ErrorCode signal (code, details).
Error packageKitError(const Message& sig) {
  auto details = secondText(sig);
  if (!details) return Error("PackageKit error (unknown)");
  return Error("PackageKit error: " + *details);
}

// How a wait for one of the transaction's signals ended.
enum class TxEnd { Signal, Lost, Gone, TimedOut, Canceled };

struct TxSignal {
  TxEnd end = TxEnd::Lost;
  Message signal;  // set when end is Signal, or Gone (the NameOwnerChanged)
};

// Whether the signal says that PackageKit's name has lost its owner: the
// daemon exited or was killed, and no transaction of it will go on.
bool packageKitLeft(const Message& sig) {
  if (sig.name() != "org.freedesktop.DBus.NameOwnerChanged") return false;
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_rewind(sig.get(), 1) < 0 ||
      sd_bus_message_read(sig.get(), "sss", &name, &oldOwner, &newOwner) < 0)
    return false;
  return name && std::string_view(name) == kDest && newOwner && *newOwner == '\0';
}

// The next signal on the transaction's own path (the queue gets every signal
// of the connection), or why the wait ended.
asio::awaitable<TxSignal> nextOnPath(SignalQueue& queue, const std::string& path,
                                     Clock::time_point limit) {
  for (;;) {
    auto w = co_await queue.Next(limit);
    switch (w.end) {
      case WaitEnd::Closed:
        co_return TxSignal{TxEnd::Lost, {}};
      case WaitEnd::TimedOut:
        co_return TxSignal{TxEnd::TimedOut, {}};
      case WaitEnd::Canceled:
        co_return TxSignal{TxEnd::Canceled, {}};
      case WaitEnd::Signal:
        break;
    }
    if (w.signal.path() == path) co_return TxSignal{TxEnd::Signal, std::move(w.signal)};
    if (packageKitLeft(w.signal)) co_return TxSignal{TxEnd::Gone, std::move(w.signal)};
  }
}

// What a wait for a transaction says when it ends without the signal it
// waited for.
enum class Stage { Authorization, Finish };

Error waitEnded(TxEnd end, const std::string& path, Stage stage) {
  const bool auth = stage == Stage::Authorization;
  const std::string during = auth ? " before transaction " + path + " was authorized"
                                  : " while waiting for transaction " + path;
  switch (end) {
    case TxEnd::TimedOut:
      return Error("transaction " + path +
                   (auth ? " still waits for authorization" : " did not finish in time"));
    case TxEnd::Canceled:
      return Error(async::kCanceledText, Error::Kind::Canceled);
    case TxEnd::Gone:
      return Error("PackageKit left the bus" + during);
    default:
      return Error("connection lost" + during);
  }
}

// PackageKit's name losing its owner.
std::string ownerRule() {
  return std::string("type='signal',sender='") + kBusDest + "',path='" + kBusPath +
         "',interface='" + kBusIface + "',member='NameOwnerChanged',arg0='" + kDest + "'";
}

// Subscription to one transaction's signals, undone in reverse order.
// The transaction's signals, and PackageKit's name losing its owner.
std::vector<std::string> watchRules(const std::string& path) {
  return {matchRule(path), ownerRule()};
}

// Also the transaction's Status and Percentage: for the authorization check,
// then for the watch's progress.
std::string statusRule(const std::string& path) {
  return "type='signal',path='" + path +
         "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
}

void removeMatches(Connection& conn, const std::vector<std::string>& rules) {
  for (const auto& rule : rules) removeMatch(conn, rule);
}

struct Subscription {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<SignalQueue> queue;
  std::vector<std::string> rules;  // watchRules, then the status rule if any

  void undo() {
    if (!conn) return;
    conn->unregisterQueue(queue);
    removeMatches(*conn, rules);
    queue.reset();
    conn.reset();
  }
};

asio::awaitable<Result<Subscription>> subscribe(std::shared_ptr<Connection> conn,
                                                const std::string& path, bool withStatus) {
  std::vector<std::string> wanted = watchRules(path);
  if (withStatus) wanted.push_back(statusRule(path));
  Subscription sub{conn, nullptr, {}};
  for (const auto& rule : wanted) {
    auto added = co_await callBus(*conn, "AddMatch", rule);
    if (!added.ok()) {
      removeMatches(*conn, sub.rules);
      co_return Error::wrap("add match", added.error());
    }
    sub.rules.push_back(rule);
  }
  sub.queue = conn->registerQueue();
  co_return sub;
}

// The transaction's new Status from a PropertiesChanged signal, if it has one.
std::optional<std::uint32_t> changedStatus(const Message& sig) {
  if (sig.signature() != "sa{sv}as") return std::nullopt;
  sd_bus_message* m = sig.get();
  if (sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_skip(m, "s") < 0) return std::nullopt;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return std::nullopt;
  std::optional<std::uint32_t> status;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) < 0) break;
    char type = 0;
    const char* contents = nullptr;
    if (key && std::string_view(key) == "Status" &&
        sd_bus_message_peek_type(m, &type, &contents) > 0 && contents &&
        std::string_view(contents) == "u" && sd_bus_message_enter_container(m, 'v', "u") > 0) {
      std::uint32_t v = 0;
      if (sd_bus_message_read_basic(m, 'u', &v) > 0) status = v;
      sd_bus_message_exit_container(m);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      break;
    }
    sd_bus_message_exit_container(m);
  }
  return status;
}

// PackageKit answers a request before polkit has decided on it, and drops the
// request when the caller's bus name is gone by the time polkit looks it up; a
// refusal only shows as an ErrorCode signal. So a request is accepted only once
// the transaction has left the authorization stage (or ended); an ErrorCode
// before that is its error. Every signal the wait took goes back to the queue,
// in order, for the watch that follows: it sees the transaction's whole story.
asio::awaitable<Status> awaitAuthorized(SignalQueue& queue, const std::string& path,
                                        Clock::time_point deadline) {
  const auto now = Clock::now();
  const auto limit = deadline - now > kAuthLimit ? now + kAuthLimit : deadline;
  std::vector<Message> seen;
  auto decided = [&]() -> asio::awaitable<Status> {
    for (;;) {
      auto w = co_await nextOnPath(queue, path, limit);
      if (w.signal) seen.push_back(Message::ref(w.signal.get()));
      if (w.end != TxEnd::Signal) co_return waitEnded(w.end, path, Stage::Authorization);
      const std::string name = w.signal.name();
      if (name == kSigErrorCode) co_return packageKitError(w.signal);
      if (name == "org.freedesktop.DBus.Properties.PropertiesChanged") {
        auto st = changedStatus(w.signal);
        // A refusal's Status goes to finished before its ErrorCode arrives.
        if (st && *st != kStatusWaitingForAuth && *st != kStatusFinished) co_return Status();
        continue;
      }
      // Any other signal of the transaction means it is under way (or done).
      if (name.rfind(std::string(kTxIface) + ".", 0) == 0) co_return Status();
    }
  };
  Status st = co_await decided();
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) queue.putBack(std::move(*it));
  co_return st;
}

}  // namespace

// ---------------------------------------------------------------------------
// The transaction watcher

// The kept transactions and their queues are shared by all threads under mu;
// the connection and everything it receives belong to ex, where a kept queue
// and the signals in it are also dropped (sd-bus messages are not to be
// touched by two threads).
struct TransactionWatcher::State : std::enable_shared_from_this<TransactionWatcher::State> {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

  // A queue for the signals of transaction `path` from now on, or null while
  // the connection is not subscribed. Any thread.
  std::shared_ptr<SignalQueue> keepNow(const std::string& path);
  // Stops keeping the queue's signals. Any thread.
  void release(const std::string& path, std::shared_ptr<SignalQueue> queue);
  // On ex: the connection open and subscribed, by this call or by the one
  // under way, which the others wait for.
  asio::awaitable<Status> open(Clock::time_point deadline);
  asio::awaitable<Status> connect(Clock::time_point deadline);
  // On ex: hands each signal to the queues of its path, until the connection ends.
  asio::awaitable<void> dispatch(std::shared_ptr<Connection> c, std::shared_ptr<SignalQueue> all);
  void route(const Message& sig);

  const asio::any_io_executor ex;
  mutable std::mutex mu;  // guards subscribed and kept
  bool subscribed = false;
  std::multimap<std::string, std::shared_ptr<SignalQueue>> kept;
  // On ex only.
  std::shared_ptr<Connection> conn;
  bool opening = false;
  std::vector<std::shared_ptr<async::OneShot<Status>>> openWaiters;
};

namespace {

// What the watcher's connection subscribes to, once for all transactions: their
// own signals and property changes, and PackageKit's name losing its owner.
std::vector<std::string> watcherRules() {
  const std::string fromPackageKit = std::string("type='signal',sender='") + kDest + "',";
  return {fromPackageKit + "interface='" + kTxIface + "'",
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

// A watch of transaction `path` on the watcher, keeping its signals from now on.
asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> keepOn(
    std::shared_ptr<TransactionWatcher::State> s, const std::string& path,
    Clock::time_point deadline) {
  auto queue = s->keepNow(path);
  if (!queue) {
    Status opened = co_await openWatcher(s, deadline);
    if (!opened.ok()) co_return Error::wrap("watch transactions", opened.error());
    queue = s->keepNow(path);
    if (!queue) co_return Error("watch transactions: connection lost");
  }
  co_return std::make_unique<TransactionWatch>(std::move(s), std::move(queue), path);
}

}  // namespace

std::shared_ptr<SignalQueue> TransactionWatcher::State::keepNow(const std::string& path) {
  std::lock_guard lock(mu);
  if (!subscribed) return nullptr;
  auto queue = std::make_shared<SignalQueue>();
  kept.emplace(path, queue);
  return queue;
}

void TransactionWatcher::State::release(const std::string& path,
                                        std::shared_ptr<SignalQueue> queue) {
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
  auto opened = co_await Connection::Open(Connection::systemBusAddress(), deadline);
  if (!opened.ok()) co_return opened.error();
  std::shared_ptr<Connection> c = std::move(*opened);
  // Before the first rule is in place: nothing that comes after it is missed.
  auto all = c->registerQueue();
  for (const auto& rule : watcherRules()) {
    auto added = co_await callBus(*c, "AddMatch", rule);
    if (!added.ok()) {
      c->Close();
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

asio::awaitable<void> TransactionWatcher::State::dispatch(std::shared_ptr<Connection> c,
                                                          std::shared_ptr<SignalQueue> all) {
  auto keep = shared_from_this();
  for (;;) {
    auto w = co_await all->Next(Clock::time_point::max());
    if (w.end != WaitEnd::Signal) break;
    route(w.signal);
  }
  // The connection ended: every watch on it has lost its transaction, and the
  // next one opens a new connection.
  std::multimap<std::string, std::shared_ptr<SignalQueue>> lost;
  {
    std::lock_guard lock(mu);
    subscribed = false;
    lost.swap(kept);
  }
  if (conn == c) conn.reset();
  c->Close();
  for (auto& entry : lost) entry.second->close();
}

void TransactionWatcher::State::route(const Message& sig) {
  const bool left = packageKitLeft(sig);
  const std::string path = sig.path();
  std::lock_guard lock(mu);
  if (left) {
    for (auto& entry : kept) entry.second->push(Message::ref(sig.get()));
    return;
  }
  auto [from, to] = kept.equal_range(path);
  for (auto it = from; it != to; ++it) it->second->push(Message::ref(sig.get()));
}

TransactionWatcher::TransactionWatcher(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

TransactionWatcher::~TransactionWatcher() {
  // The connection is closed on its own executor; when that no longer runs,
  // it goes with the executor's context.
  asio::post(state_->ex, [s = state_] {
    if (s->conn) s->conn->Close();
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

namespace {

// A new transaction, subscribed to before `method` is sent on it, so that no
// signal of it can be missed; with a watcher, also kept by it from then on.
struct Started {
  Subscription sub;
  std::string path;
  std::unique_ptr<TransactionWatch> kept;
  // The method's reply; an error when it was sent and no answer came (in
  // time, or before the connection ended): PackageKit may be at work on it.
  Status answer;
};

// An error when the method was not sent, or PackageKit refused it.
asio::awaitable<Result<Started>> startSubscribed(std::shared_ptr<Connection> conn, TxMethod method,
                                                 TxArgs args, bool watchStatus,
                                                 std::shared_ptr<TransactionWatcher::State> watcher,
                                                 Clock::time_point deadline) {
  auto tx = co_await newTransaction(*conn);
  if (!tx.ok()) co_return tx.error();
  auto subbed = co_await subscribe(conn, *tx, watchStatus);
  if (!subbed.ok()) co_return subbed.error();
  Subscription sub = std::move(*subbed);
  std::unique_ptr<TransactionWatch> kept;
  if (watcher) {
    auto watch = co_await keepOn(std::move(watcher), *tx, deadline);
    if (!watch.ok()) {
      sub.undo();
      co_return watch.error();
    }
    kept = std::move(*watch);
  }
  bool sent = false;
  auto reply = co_await callTransaction(*conn, *tx, method, args, &sent);
  if (!reply.ok() && (!sent || refusedByPeer(reply.error()))) {
    sub.undo();
    co_return reply.error();
  }
  Status answer;
  if (!reply.ok()) answer = reply.error();
  co_return Started{std::move(sub), *tx, std::move(kept), std::move(answer)};
}

// A Package signal's (info, package ID); nullopt when it has no info.
std::optional<std::pair<std::uint32_t, std::string>> packageOf(const Message& sig) {
  std::uint32_t info = 0;
  if (sd_bus_message_rewind(sig.get(), 1) < 0 ||
      sd_bus_message_read_basic(sig.get(), 'u', &info) <= 0)
    return std::nullopt;
  return std::make_pair(info, secondText(sig).value_or(""));
}

using OnPackage = std::function<void(std::uint32_t info, const std::string& id)>;

// Runs a transaction that answers with Package signals until Finished, handing
// each to `onPackage`. true: it finished; false: the wait ended at the time
// limit (min(60 s, deadline)), on the connection's loss or PackageKit's leave,
// so what came may be partial. An ErrorCode is the error.
asio::awaitable<Result<bool>> collectPackages(std::shared_ptr<Connection> conn, TxMethod method,
                                              const TxArgs& args, Clock::time_point deadline,
                                              const OnPackage& onPackage) {
  auto tx = co_await newTransaction(*conn);
  if (!tx.ok()) co_return tx.error();
  const std::string& path = *tx;
  auto subbed = co_await subscribe(conn, path, false);
  if (!subbed.ok()) co_return subbed.error();
  Subscription sub = std::move(*subbed);

  auto result = co_await [&]() -> asio::awaitable<Result<bool>> {
    auto reply = co_await callTransaction(*conn, path, method, args);
    if (!reply.ok())
      co_return Error::wrap(method == TxMethod::GetUpdates ? "GetUpdates" : "Resolve",
                            reply.error());
    const auto now = Clock::now();
    const auto limit = deadline - now > kUpdatesLimit ? now + kUpdatesLimit : deadline;
    for (;;) {
      auto w = co_await nextOnPath(*sub.queue, path, limit);
      if (w.end == TxEnd::Canceled) co_return waitEnded(w.end, path, Stage::Finish);
      if (w.end != TxEnd::Signal) co_return false;
      const Message& sig = w.signal;
      const std::string name = sig.name();
      if (name == kSigPackage) {
        // (info, package ID, summary)
        if (auto pkg = packageOf(sig)) onPackage(pkg->first, pkg->second);
      } else if (name == kSigErrorCode) {
        co_return packageKitError(sig);
      } else if (name == kSigFinished) {
        co_return true;
      }
    }
  }();
  sub.undo();
  co_return result;
}

asio::awaitable<Result<Updates>> getUpdates(std::shared_ptr<Connection> conn,
                                            Clock::time_point deadline) {
  Updates out;
  const TxArgs noArgs;
  // The time limit, the connection's loss and PackageKit's leave leave what
  // came so far.
  auto finished = co_await collectPackages(conn, TxMethod::GetUpdates, noArgs, deadline,
                                           [&out](std::uint32_t info, const std::string& id) {
                                             std::string pkg = packageIDName(id);
                                             if (pkg.empty()) return;
                                             out.map[pkg] = id;
                                             if (isSecurityInfo(info))
                                               out.security.insert(pkg);
                                             else
                                               out.security.erase(pkg);
                                           });
  if (!finished.ok()) co_return finished.error();
  out.complete = *finished;
  co_return out;
}

asio::awaitable<Result<Installed>> resolveInstalled(std::shared_ptr<Connection> conn,
                                                    std::vector<std::string> names,
                                                    Clock::time_point deadline) {
  Installed out;
  const TxArgs args{false, std::move(names)};
  auto finished = co_await collectPackages(
      conn, TxMethod::Resolve, args, deadline,
      [&out, &args](std::uint32_t info, const std::string& id) {
        // Only what was asked about, and only as installed; the first
        // architecture's version when a name is installed for several.
        std::string pkg = packageIDName(id);
        if ((info & 0xffff) != kInfoInstalled ||
            std::find(args.ids.begin(), args.ids.end(), pkg) == args.ids.end())
          return;
        out.versions.emplace(std::move(pkg), packageIDVersion(id));
      });
  if (!finished.ok()) co_return finished.error();
  out.complete = *finished;
  co_return out;
}

asio::awaitable<Result<SentTransaction>> watchedCall(
    std::shared_ptr<Connection> conn, TxMethod method, TxArgs args, Clock::time_point deadline,
    std::shared_ptr<TransactionWatcher::State> watcher) {
  auto started =
      co_await startSubscribed(conn, method, std::move(args), true, std::move(watcher), deadline);
  if (!started.ok()) co_return started.error();
  Subscription& sub = started->sub;
  Status authorized = started->answer;
  if (authorized.ok()) authorized = co_await awaitAuthorized(*sub.queue, started->path, deadline);
  // The watcher has kept every signal since before the call; this
  // connection's subscription has done its part.
  if (started->kept) {
    sub.undo();
    co_return SentTransaction{std::move(started->kept), std::move(authorized)};
  }
  // The watch keeps the status rule too: it reports the transaction's
  // progress. All its rules go when it ends.
  co_return SentTransaction{
      std::make_unique<TransactionWatch>(sub.conn, sub.queue, started->path, std::move(sub.rules)),
      std::move(authorized)};
}

// The reports a transaction signal carries, in their order in the signal.
std::vector<TransactionEvent> transactionEvents(const Message& sig) {
  using K = TransactionEvent::Kind;
  std::vector<TransactionEvent> out;
  const std::string name = sig.name();
  sd_bus_message* m = sig.get();
  auto first = [&]() -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    if (sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_read_basic(m, 'u', &v) <= 0)
      return std::nullopt;
    return v;
  };
  if (name == kSigErrorCode || name == kSigRequireRestart || name == kSigFinished) {
    auto v = first();
    if (!v) return out;
    K kind = name == kSigErrorCode  ? K::ErrorCode
             : name == kSigFinished ? K::Finished
                                    : K::RequireRestart;
    out.push_back({kind, *v, kind == K::Finished ? std::string() : secondText(sig).value_or("")});
    return out;
  }
  if (name != "org.freedesktop.DBus.Properties.PropertiesChanged" || sig.signature() != "sa{sv}as")
    return out;
  if (sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_skip(m, "s") < 0) return out;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return out;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) < 0) break;
    const std::string_view k = key ? key : "";
    const char* contents = nullptr;
    char type = 0;
    if ((k == "Status" || k == "Percentage") && sd_bus_message_peek_type(m, &type, &contents) > 0 &&
        contents && std::string_view(contents) == "u" &&
        sd_bus_message_enter_container(m, 'v', "u") > 0) {
      std::uint32_t v = 0;
      if (sd_bus_message_read_basic(m, 'u', &v) > 0)
        out.push_back({k == "Status" ? K::Status : K::Percentage, v, {}});
      sd_bus_message_exit_container(m);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      break;
    }
    sd_bus_message_exit_container(m);
  }
  return out;
}

asio::awaitable<Result<std::uint32_t>> waitFinished(std::shared_ptr<SignalQueue> queue,
                                                    std::string path, Clock::duration limitDuration,
                                                    TransactionEvents events) {
  const auto now = Clock::now();
  const auto limit = Clock::time_point::max() - now > limitDuration ? now + limitDuration
                                                                    : Clock::time_point::max();
  std::optional<Error> seen;
  for (;;) {
    auto w = co_await nextOnPath(*queue, path, limit);
    if (w.end != TxEnd::Signal) co_return waitEnded(w.end, path, Stage::Finish);
    const Message& sig = w.signal;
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
      if (sd_bus_message_rewind(sig.get(), 1) < 0 ||
          sd_bus_message_read_basic(sig.get(), 'u', &exitCode) <= 0)
        co_return Error("Finished signal without exit code");
      co_return exitCode;
    }
  }
}

}  // namespace

SignalReading readSignal(const Message& sig) {
  return {.events = transactionEvents(sig),
          .status = changedStatus(sig),
          .package = packageOf(sig),
          .error = packageKitError(sig).text(),
          .packageKitLeft = packageKitLeft(sig)};
}

// ---------------------------------------------------------------------------

std::string packageIDName(std::string_view id) {
  return std::string(id.substr(0, id.find(';')));
}

bool isSecurityInfo(std::uint32_t info) {
  return (info & 0xffff) == kInfoSecurity || (info >> 16) == kInfoSecurity;
}

std::string packageIDVersion(std::string_view id) {
  auto first = id.find(';');
  if (first == std::string_view::npos) return "";
  auto rest = id.substr(first + 1);
  return std::string(rest.substr(0, rest.find(';')));
}

TransactionWatch::TransactionWatch(std::shared_ptr<Connection> conn,
                                   std::shared_ptr<SignalQueue> queue, std::string path,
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

TransactionWatch::TransactionWatch(std::shared_ptr<TransactionWatcher::State> watcher,
                                   std::shared_ptr<SignalQueue> queue, std::string path)
    : watcher_(std::move(watcher)),
      executor_(watcher_->ex),
      queue_(std::move(queue)),
      path_(std::move(path)) {}

TransactionWatch::~TransactionWatch() {
  finish();
}

void TransactionWatch::finish() {
  if (watcher_) {
    watcher_->release(path_, std::move(queue_));
    watcher_.reset();
    return;
  }
  if (!conn_) return;
  conn_->unregisterQueue(queue_);
  removeMatches(*conn_, rules_);
  conn_->Close();
  conn_.reset();
  queue_.reset();
}

asio::awaitable<Result<std::uint32_t>> TransactionWatch::WaitFinished(Clock::duration limit,
                                                                      TransactionEvents events) {
  if (!conn_ && !watcher_) co_return Error("transaction watch already finished");
  // The connection's reader fills the queue on its own executor's thread; a
  // wait from another thread would race it and could miss the last signal.
  if (co_await asio::this_coro::executor != executor_)
    co_return Error("transaction watch awaited off its connection's executor");
  auto r = co_await async::noThrowOnCancel(waitFinished(queue_, path_, limit, std::move(events)));
  finish();
  co_return r;
}

PackageKitClient::PackageKitClient(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

PackageKitClient::~PackageKitClient() {
  Close();
}

void PackageKitClient::Close() {
  if (conn_) conn_->Close();
  conn_.reset();
}

asio::awaitable<Result<Updates>> PackageKitClient::GetUpdates(Clock::time_point deadline) {
  if (!conn_) co_return closedError();
  conn_->setDeadline(deadline);
  co_return co_await async::noThrowOnCancel(getUpdates(conn_, deadline));
}

asio::awaitable<Result<Installed>> PackageKitClient::ResolveInstalled(
    std::vector<std::string> names, Clock::time_point deadline) {
  if (names.empty()) co_return Installed{};
  if (!conn_) co_return closedError();
  conn_->setDeadline(deadline);
  co_return co_await async::noThrowOnCancel(resolveInstalled(conn_, std::move(names), deadline));
}

asio::awaitable<Result<SentTransaction>> PackageKitClient::UpdatePackagesWatched(
    std::vector<std::string> packageIDs, Clock::time_point deadline, TransactionWatcher* watcher) {
  if (packageIDs.empty()) co_return SentTransaction{};
  if (!conn_) co_return closedError();
  conn_->setDeadline(deadline);
  TxArgs args{false, std::move(packageIDs)};
  std::shared_ptr<TransactionWatcher::State> keeper = watcher ? watcher->state_ : nullptr;
  auto r = co_await async::noThrowOnCancel(
      watchedCall(conn_, TxMethod::UpdatePackages, std::move(args), deadline, keeper));
  // Without a watcher, the watch owns the connection now.
  if (r.ok() && !watcher) conn_.reset();
  co_return r;
}

asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> PackageKitClient::RefreshCacheWatched(
    bool force, Clock::time_point deadline, TransactionWatcher* watcher) {
  if (!conn_) co_return closedError();
  conn_->setDeadline(deadline);
  TxArgs args{force, {}};
  std::shared_ptr<TransactionWatcher::State> keeper = watcher ? watcher->state_ : nullptr;
  auto r = co_await async::noThrowOnCancel(
      watchedCall(conn_, TxMethod::RefreshCache, std::move(args), deadline, keeper));
  if (!r.ok()) co_return r.error();
  // A refresh that was not authorized is the call's error: its watch ends
  // here (without a watcher, it closes the connection).
  if (!r->authorized.ok()) co_return r->authorized.error();
  if (!watcher) conn_.reset();
  co_return std::move(r->watch);
}

asio::awaitable<Result<std::unique_ptr<PackageKitClient>>> NewPackageKitClient(
    Clock::time_point deadline) {
  auto conn = co_await Connection::OpenSystem(BusPeer::PackageKit, deadline);
  if (!conn.ok()) co_return conn.error();
  co_return std::make_unique<PackageKitClient>(std::move(*conn));
}

}  // namespace tarnwick::dbus
