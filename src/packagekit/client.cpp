#include "packagekit/client.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "async/cancel.hpp"
#include "dbus/connection.hpp"
#include "packagekit/enums.hpp"
#include "packagekit/package_id.hpp"
#include "packagekit/transaction.hpp"
#include "util/errno.hpp"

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
Error appendError(int r) {
  return Error("append arguments: " + util::errnoText(-r));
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
                                                       const TxArgs& args) {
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
  if (r < 0) co_return appendError(r);
  co_return co_await conn.call(std::move(*m));
}

// PackageKit answers a request before polkit has decided on it, and drops the
// request when the caller's bus name is gone by the time polkit looks it up; a
// refusal only shows as an ErrorCode signal. So a request is accepted only once
// the transaction has left the authorization stage (or ended); an ErrorCode
// before that is its error. The signal that ends the wait goes back to the
// queue for the watch that follows.
asio::awaitable<Status> awaitAuthorized(dbus::SignalQueue& queue, const std::string& path,
                                        Clock::time_point deadline) {
  const auto now = Clock::now();
  const auto limit = deadline - now > kAuthLimit ? now + kAuthLimit : deadline;
  for (;;) {
    auto w = co_await nextOnPath(queue, path, limit);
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
    if (name.rfind(std::string(kTransactionIface) + ".", 0) == 0) {
      queue.putBack(std::move(w.signal));
      co_return Status();
    }
  }
}

// A new transaction, subscribed to before `method` is sent on it, so that no
// signal of it can be missed.
struct Started {
  Subscription sub;
  std::string path;
};

asio::awaitable<Result<Started>> startSubscribed(std::shared_ptr<dbus::Connection> conn,
                                                 TxMethod method, TxArgs args, bool watchStatus) {
  auto tx = co_await newTransaction(*conn);
  if (!tx.ok()) co_return tx.error();
  auto subbed = co_await subscribe(conn, *tx, watchStatus);
  if (!subbed.ok()) co_return subbed.error();
  Subscription sub = std::move(*subbed);
  auto reply = co_await callTransaction(*conn, *tx, method, args);
  if (!reply.ok()) {
    sub.undo();
    co_return reply.error();
  }
  co_return Started{std::move(sub), *tx};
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

asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> watchedCall(
    std::shared_ptr<dbus::Connection> conn, TxMethod method, TxArgs args,
    Clock::time_point deadline) {
  auto started = co_await startSubscribed(conn, method, std::move(args), true);
  if (!started.ok()) co_return started.error();
  Subscription& sub = started->sub;
  auto authorized = co_await awaitAuthorized(*sub.queue, started->path, deadline);
  if (!authorized.ok()) {
    sub.undo();
    co_return authorized.error();
  }
  // The watch keeps the status rule too: it reports the transaction's
  // progress. All its rules go when it ends.
  co_return std::make_unique<TransactionWatch>(sub.conn, sub.queue, started->path,
                                               std::move(sub.rules));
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

asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> Client::updatePackagesWatched(
    std::vector<std::string> packageIDs, Clock::time_point deadline) {
  if (packageIDs.empty()) co_return std::unique_ptr<TransactionWatch>();
  if (!conn_) co_return closedError();
  conn_->setDeadline(deadline);
  TxArgs args{false, std::move(packageIDs)};
  auto r = co_await async::noThrowOnCancel(
      watchedCall(conn_, TxMethod::UpdatePackages, std::move(args), deadline));
  // The watch owns the connection now.
  if (r.ok()) conn_.reset();
  co_return r;
}

asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> Client::refreshCacheWatched(
    bool force, Clock::time_point deadline) {
  if (!conn_) co_return closedError();
  conn_->setDeadline(deadline);
  TxArgs args{force, {}};
  auto r = co_await async::noThrowOnCancel(
      watchedCall(conn_, TxMethod::RefreshCache, std::move(args), deadline));
  if (r.ok()) conn_.reset();
  co_return r;
}

asio::awaitable<Result<std::unique_ptr<Client>>> Client::connect(Clock::time_point deadline) {
  auto conn = co_await dbus::Connection::openSystem(dbus::BusPeer::PackageKit, deadline);
  if (!conn.ok()) co_return conn.error();
  co_return std::make_unique<Client>(std::move(*conn));
}

}  // namespace tarnwick::packagekit
