#include "packagekit/client.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "async/cancel.hpp"
#include "dbus/connection.hpp"
#include "packagekit/enums.hpp"
#include "packagekit/package_id.hpp"
#include "packagekit/transaction.hpp"

namespace tarnwick::packagekit {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRootPath = "/org/freedesktop/PackageKit";
constexpr const char* kRootIface = "org.freedesktop.PackageKit";
constexpr auto kUpdatesLimit = std::chrono::seconds(60);
// How long a request may wait for PackageKit's authorization check.
constexpr auto kAuthLimit = std::chrono::seconds(30);

Error closedError() {
  return Error("client is closed");
}
asio::awaitable<Result<std::string>> newTransaction(dbus::Connection& conn) {
  auto wrap = [](Error e) { return Error::wrap("create transaction", std::move(e)); };
  auto m = conn.newMethodCall(kPackageKitDest, kRootPath, kRootIface, "CreateTransaction");
  if (!m.ok()) co_return wrap(m.error());
  auto reply = co_await conn.call(std::move(*m));
  if (!reply.ok()) co_return wrap(reply.error());
  auto path = dbus::replyObjectPath(*reply);
  if (!path.ok()) co_return wrap(path.error());
  co_return path;
}

// Arguments go into coroutines as named values (GCC 12: docs/ARCHITECTURE.md).
enum class TxMethod { RefreshCache, GetUpdates, UpdatePackages, Resolve };

struct TxArgs {
  bool force = false;
  std::vector<std::string> ids;
};

asio::awaitable<Result<dbus::Message>> callTransaction(dbus::Connection& conn,
                                                       const std::string& path, TxMethod method,
                                                       const TxArgs& args, bool* sent = nullptr) {
  const char* member = method == TxMethod::RefreshCache     ? "RefreshCache"
                       : method == TxMethod::GetUpdates     ? "GetUpdates"
                       : method == TxMethod::UpdatePackages ? "UpdatePackages"
                                                            : "Resolve";
  auto m = conn.newMethodCall(kPackageKitDest, path.c_str(), kTransactionIface, member);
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
  if (r < 0) co_return dbus::appendError(r);
  co_return co_await conn.call(std::move(*m), sent);
}

// Whether the peer itself answered a call with an error: the method did not
// run. NoReply is what the bus and sd-bus say of an answer that never came.
bool refusedByPeer(const Error& e) {
  return !e.name().empty() && e.name() != "org.freedesktop.DBus.Error.NoReply";
}

// PackageKit answers a request before polkit has decided on it, and drops the
// request when the caller's bus name is gone by the time polkit looks it up; a
// refusal only shows as an ErrorCode signal. So a request is accepted only once
// the transaction has left the authorization stage (or ended); an ErrorCode
// before that is its error. Every signal the wait took goes back to the queue,
// in order, for the watch that follows: it sees the transaction's whole story.
asio::awaitable<Status> awaitAuthorized(dbus::SignalQueue& queue, const std::string& path,
                                        Clock::time_point deadline) {
  const auto now = Clock::now();
  const auto limit = deadline - now > kAuthLimit ? now + kAuthLimit : deadline;
  std::vector<dbus::Message> seen;
  auto decided = [&]() -> asio::awaitable<Status> {
    for (;;) {
      auto w = co_await nextOnPath(queue, path, limit);
      if (w.signal) seen.push_back(dbus::Message::ref(w.signal.get()));
      if (w.end != TxEnd::Signal) co_return waitEnded(w.end, path, Stage::Authorization);
      const std::string name = w.signal.name();
      if (name == kSigErrorCode) co_return packageKitError(w.signal);
      if (name == kSigPropertiesChanged) {
        // A refusal's Status goes to finished before its ErrorCode arrives.
        for (const auto& ev : transactionEvents(w.signal))
          if (ev.kind == TransactionEvent::Kind::Status && ev.value != kStatusWaitingForAuth &&
              ev.value != kStatusFinished)
            co_return Status();
        continue;
      }
      // Any other signal of the transaction means it is under way (or done).
      if (name.rfind(std::string(kTransactionIface) + ".", 0) == 0) co_return Status();
    }
  };
  Status st = co_await decided();
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) queue.putBack(std::move(*it));
  co_return st;
}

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
asio::awaitable<Result<Started>> startSubscribed(std::shared_ptr<dbus::Connection> conn,
                                                 TxMethod method, TxArgs args, bool watchStatus,
                                                 std::shared_ptr<TransactionWatcher::State> watcher,
                                                 Clock::time_point deadline) {
  auto tx = co_await newTransaction(*conn);
  if (!tx.ok()) co_return tx.error();
  auto subbed = co_await subscribe(conn, *tx, watchStatus);
  if (!subbed.ok()) co_return subbed.error();
  Subscription sub = std::move(*subbed);
  std::unique_ptr<TransactionWatch> kept;
  if (watcher) {
    auto watch = co_await keepTransaction(std::move(watcher), *tx, deadline);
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

using OnPackage = std::function<void(std::uint32_t info, const std::string& id)>;

// Runs a transaction that answers with Package signals until Finished, handing
// each to `onPackage`. true: it finished; false: the wait ended at the time
// limit (min(60 s, deadline)), on the connection's loss or PackageKit's leave,
// so what came may be partial. An ErrorCode is the error.
asio::awaitable<Result<bool>> collectPackages(std::shared_ptr<dbus::Connection> conn,
                                              TxMethod method, const TxArgs& args,
                                              Clock::time_point deadline,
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
      const dbus::Message& sig = w.signal;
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

asio::awaitable<Result<Updates>> collectUpdates(std::shared_ptr<dbus::Connection> conn,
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

asio::awaitable<Result<Installed>> collectInstalled(std::shared_ptr<dbus::Connection> conn,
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
        if (!isInstalledInfo(info) ||
            std::find(args.ids.begin(), args.ids.end(), pkg) == args.ids.end())
          return;
        out.versions.emplace(std::move(pkg), packageIDVersion(id));
      });
  if (!finished.ok()) co_return finished.error();
  out.complete = *finished;
  co_return out;
}

asio::awaitable<Result<SentTransaction>> watchedCall(
    std::shared_ptr<dbus::Connection> conn, TxMethod method, TxArgs args,
    Clock::time_point deadline, std::shared_ptr<TransactionWatcher::State> watcher) {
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

}  // namespace

Client::Client(std::shared_ptr<dbus::Connection> conn) : conn_(std::move(conn)) {}

Client::~Client() {
  close();
}

void Client::close() {
  if (conn_) conn_->close();
  conn_.reset();
}

asio::awaitable<Result<Updates>> Client::getUpdates(Clock::time_point deadline) {
  if (!conn_) co_return closedError();
  conn_->setDeadline(deadline);
  co_return co_await async::noThrowOnCancel(collectUpdates(conn_, deadline));
}

asio::awaitable<Result<Installed>> Client::resolveInstalled(std::vector<std::string> names,
                                                            Clock::time_point deadline) {
  if (names.empty()) co_return Installed{};
  if (!conn_) co_return closedError();
  conn_->setDeadline(deadline);
  co_return co_await async::noThrowOnCancel(collectInstalled(conn_, std::move(names), deadline));
}

asio::awaitable<Result<SentTransaction>> Client::updatePackagesWatched(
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

asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> Client::refreshCacheWatched(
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

asio::awaitable<Result<std::unique_ptr<Client>>> Client::connect(Clock::time_point deadline) {
  auto conn = co_await dbus::Connection::openSystem(dbus::BusPeer::PackageKit, deadline);
  if (!conn.ok()) co_return conn.error();
  co_return std::make_unique<Client>(std::move(*conn));
}

}  // namespace tarnwick::packagekit
