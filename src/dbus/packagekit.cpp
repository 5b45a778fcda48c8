#include "dbus/packagekit.hpp"

#include <algorithm>
#include <optional>

#include "dbus/connection.hpp"
#include "dbus/coro.hpp"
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
constexpr std::size_t kQueueCapacity = 64;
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
  std::string sig = reply->signature();
  if (sig != "o") co_return wrap(Error("unexpected reply signature \"" + sig + "\", want \"o\""));
  const char* path = nullptr;
  int r = sd_bus_message_rewind(reply->get(), 1);
  if (r >= 0) r = sd_bus_message_read_basic(reply->get(), 'o', &path);
  if (r < 0) co_return wrap(Error("read reply: " + util::errnoText(-r)));
  co_return std::string(path ? path : "");
}

// Arguments go into coroutines as named values: GCC 12 destroys braced
// temporaries inside a co_await expression twice.
enum class TxMethod { RefreshCache, GetUpdates, UpdatePackages };

struct TxArgs {
  bool force = false;
  std::vector<std::string> ids;
};

asio::awaitable<Result<Message>> callTransaction(Connection& conn, const std::string& path,
                                                 TxMethod method, const TxArgs& args) {
  const char* member = method == TxMethod::RefreshCache ? "RefreshCache"
                       : method == TxMethod::GetUpdates ? "GetUpdates"
                                                        : "UpdatePackages";
  auto m = conn.newMethodCall(kDest, path.c_str(), kTxIface, member);
  if (!m.ok()) co_return m.error();
  int r = 0;
  switch (method) {
    case TxMethod::RefreshCache:
      r = sd_bus_message_append(m->get(), "b", static_cast<int>(args.force));
      break;
    case TxMethod::GetUpdates:
      r = sd_bus_message_append(m->get(), "t", std::uint64_t{0});
      break;
    case TxMethod::UpdatePackages: {
      r = sd_bus_message_append(m->get(), "t", std::uint64_t{0});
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
  co_return co_await conn.Call(std::move(*m));
}

// The PackageKit error carried by an ErrorCode signal.
Error packageKitError(const Message& sig) {
  if (sig.argTypes().size() < 2) return Error("PackageKit error (unknown)");
  auto details = sig.stringArg(1);
  return Error("PackageKit error: " + (details.ok() ? *details : std::string()));
}

// Subscription to one transaction's signals, undone in reverse order.
struct Subscription {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<SignalQueue> queue;
  std::string rule;
  std::string statusRule;  // only while waiting for the authorization check

  void undo() {
    if (!conn) return;
    conn->unregisterQueue(queue);
    removeMatch(*conn, rule);
    if (!statusRule.empty()) removeMatch(*conn, statusRule);
    queue.reset();
    conn.reset();
  }
};

asio::awaitable<Result<Subscription>> subscribe(std::shared_ptr<Connection> conn,
                                                const std::string& path, bool withStatus) {
  Subscription sub{conn, nullptr, matchRule(path), {}};
  auto added = co_await callBus(*conn, "AddMatch", sub.rule);
  if (!added.ok()) co_return Error::wrap("add match", added.error());
  if (withStatus) {
    std::string rule = "type='signal',path='" + path +
                       "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
    auto st = co_await callBus(*conn, "AddMatch", rule);
    if (!st.ok()) {
      removeMatch(*conn, sub.rule);
      co_return Error::wrap("add match", st.error());
    }
    sub.statusRule = std::move(rule);
  }
  sub.queue = conn->registerQueue(kQueueCapacity);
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
// request when the caller's bus name is gone by the time polkit looks it up:
// closing the connection right after the reply would report success for work
// that never happens. So stay until the transaction has left the authorization
// stage (or ended, or failed).
asio::awaitable<Status> awaitAuthorized(SignalQueue& queue, const std::string& path) {
  constexpr std::uint32_t kWaitingForAuth = 31;
  const auto limit = Clock::now() + kAuthLimit;
  for (;;) {
    auto w = co_await queue.Next(limit);
    switch (w.end) {
      case WaitEnd::TimedOut:
        co_return Error("transaction " + path + " still waits for authorization");
      case WaitEnd::Closed:
        co_return Error("connection lost before transaction " + path + " was authorized");
      case WaitEnd::Canceled:
        co_return Error(kCanceledText);
      case WaitEnd::Signal:
        break;
    }
    const Message& sig = w.signal;
    if (sig.path() != path) continue;
    const std::string name = sig.name();
    if (name == kSigErrorCode) co_return packageKitError(sig);
    if (name == kSigFinished) co_return Status();
    if (name == "org.freedesktop.DBus.Properties.PropertiesChanged") {
      auto st = changedStatus(sig);
      if (st && *st != kWaitingForAuth) co_return Status();
      continue;
    }
    // Any other signal of the transaction means it is under way.
    if (name.rfind(std::string(kTxIface) + ".", 0) == 0) co_return Status();
  }
}

// A new transaction, subscribed to before `method` is sent on it, so that no
// signal of it can be missed.
struct Started {
  Subscription sub;
  std::string path;
};

asio::awaitable<Result<Started>> startSubscribed(std::shared_ptr<Connection> conn, TxMethod method,
                                                 TxArgs args, bool watchStatus) {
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

asio::awaitable<Status> simpleCall(std::shared_ptr<Connection> conn, TxMethod method, TxArgs args) {
  auto started = co_await startSubscribed(conn, method, std::move(args), true);
  if (!started.ok()) co_return started.error();
  auto authorized = co_await awaitAuthorized(*started->sub.queue, started->path);
  started->sub.undo();
  co_return authorized;
}

asio::awaitable<Result<Updates>> getUpdates(std::shared_ptr<Connection> conn,
                                            Clock::time_point deadline) {
  auto tx = co_await newTransaction(*conn);
  if (!tx.ok()) co_return tx.error();
  const std::string& path = *tx;
  auto subbed = co_await subscribe(conn, path, false);
  if (!subbed.ok()) co_return subbed.error();
  Subscription sub = std::move(*subbed);

  auto result = co_await [&]() -> asio::awaitable<Result<Updates>> {
    const TxArgs noArgs;
    auto reply = co_await callTransaction(*conn, path, TxMethod::GetUpdates, noArgs);
    if (!reply.ok()) co_return Error::wrap("GetUpdates", reply.error());
    const auto now = Clock::now();
    const auto limit = deadline - now > kUpdatesLimit ? now + kUpdatesLimit : deadline;
    Updates out;
    for (;;) {
      auto w = co_await sub.queue->Next(limit);
      switch (w.end) {
        case WaitEnd::TimedOut:
        case WaitEnd::Closed:
          out.complete = false;
          co_return out;
        case WaitEnd::Canceled:
          co_return Error(kCanceledText);
        case WaitEnd::Signal:
          break;
      }
      const Message& sig = w.signal;
      if (sig.path() != path) continue;
      const std::string name = sig.name();
      if (name == kSigPackage) {
        if (sig.argTypes().size() < 2) continue;
        auto id = sig.stringArg(1);
        std::string pkgID = id.ok() ? *id : std::string();
        std::string pkg = packageIDName(pkgID);
        if (!pkg.empty()) out.map[pkg] = pkgID;
      } else if (name == kSigErrorCode) {
        co_return packageKitError(sig);
      } else if (name == kSigFinished) {
        co_return out;
      }
    }
  }();
  sub.undo();
  co_return result;
}

asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> watchedCall(
    std::shared_ptr<Connection> conn, TxMethod method, TxArgs args) {
  auto started = co_await startSubscribed(conn, method, std::move(args), false);
  if (!started.ok()) co_return started.error();
  Subscription& sub = started->sub;
  co_return std::make_unique<TransactionWatch>(sub.conn, sub.queue, started->path, sub.rule);
}

asio::awaitable<Result<std::uint32_t>> waitFinished(std::shared_ptr<SignalQueue> queue,
                                                    std::string path,
                                                    Clock::duration limitDuration) {
  const auto now = Clock::now();
  const auto limit = Clock::time_point::max() - now > limitDuration ? now + limitDuration
                                                                    : Clock::time_point::max();
  std::optional<Error> seen;
  for (;;) {
    auto w = co_await queue->Next(limit);
    switch (w.end) {
      case WaitEnd::TimedOut:
        co_return Error("transaction " + path + " did not finish in time");
      case WaitEnd::Closed:
        co_return Error("connection lost while waiting for transaction " + path);
      case WaitEnd::Canceled:
        co_return Error(kCanceledText);
      case WaitEnd::Signal:
        break;
    }
    const Message& sig = w.signal;
    if (sig.path() != path) continue;
    const std::string name = sig.name();
    if (name == kSigErrorCode) {
      // The transaction still runs to Finished; keep the first error.
      if (!seen) seen = packageKitError(sig);
    } else if (name == kSigFinished) {
      if (seen) co_return *seen;
      auto types = sig.argTypes();
      std::uint32_t exitCode = 0;
      if (!types.empty() && types[0] == "u") {
        int r = sd_bus_message_rewind(sig.get(), 1);
        if (r >= 0) r = sd_bus_message_read_basic(sig.get(), 'u', &exitCode);
        if (r < 0) co_return Error("read Finished: " + util::errnoText(-r));
      } else {
        co_return Error("Finished signal without exit code");
      }
      co_return exitCode;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string packageIDName(std::string_view id) {
  return std::string(id.substr(0, id.find(';')));
}

std::string PackageIDVersion(std::string_view id) {
  auto first = id.find(';');
  if (first == std::string_view::npos) return "";
  auto rest = id.substr(first + 1);
  return std::string(rest.substr(0, rest.find(';')));
}

TransactionWatch::TransactionWatch(std::shared_ptr<Connection> conn,
                                   std::shared_ptr<SignalQueue> queue, std::string path,
                                   std::string rule)
    : conn_(std::move(conn)),
      queue_(std::move(queue)),
      path_(std::move(path)),
      rule_(std::move(rule)) {}

TransactionWatch::~TransactionWatch() {
  finish();
}

void TransactionWatch::finish() {
  if (!conn_) return;
  conn_->unregisterQueue(queue_);
  removeMatch(*conn_, rule_);
  conn_->Close();
  conn_.reset();
  queue_.reset();
}

asio::awaitable<Result<std::uint32_t>> TransactionWatch::WaitFinished(Clock::duration limit) {
  if (!conn_) co_return Error("transaction watch already finished");
  auto r = co_await noThrowOnCancel(waitFinished(queue_, path_, limit));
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

asio::awaitable<Result<std::string>> PackageKitClient::createTransaction() {
  if (!conn_) co_return Error::wrap("create transaction", closedError());
  co_return co_await noThrowOnCancel(newTransaction(*conn_));
}

asio::awaitable<Status> PackageKitClient::RefreshCache(bool force) {
  if (!conn_) co_return closedError();
  TxArgs args{force, {}};
  co_return co_await noThrowOnCancel(simpleCall(conn_, TxMethod::RefreshCache, std::move(args)));
}

asio::awaitable<Result<Updates>> PackageKitClient::GetUpdates(Clock::time_point deadline) {
  if (!conn_) co_return closedError();
  co_return co_await noThrowOnCancel(getUpdates(conn_, deadline));
}

asio::awaitable<Status> PackageKitClient::UpdatePackages(std::vector<std::string> packageIDs) {
  if (packageIDs.empty()) co_return Status();
  if (!conn_) co_return closedError();
  TxArgs args{false, std::move(packageIDs)};
  co_return co_await noThrowOnCancel(simpleCall(conn_, TxMethod::UpdatePackages, std::move(args)));
}

asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> PackageKitClient::UpdatePackagesWatched(
    std::vector<std::string> packageIDs) {
  if (packageIDs.empty()) co_return std::unique_ptr<TransactionWatch>();
  if (!conn_) co_return closedError();
  TxArgs args{false, std::move(packageIDs)};
  auto r = co_await noThrowOnCancel(watchedCall(conn_, TxMethod::UpdatePackages, std::move(args)));
  // The watch owns the connection now.
  if (r.ok()) conn_.reset();
  co_return r;
}

asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> PackageKitClient::RefreshCacheWatched(
    bool force) {
  if (!conn_) co_return closedError();
  TxArgs args{force, {}};
  auto r = co_await noThrowOnCancel(watchedCall(conn_, TxMethod::RefreshCache, std::move(args)));
  if (r.ok()) conn_.reset();
  co_return r;
}

asio::awaitable<Result<std::unique_ptr<PackageKitClient>>> NewPackageKitClient() {
  auto conn = co_await Connection::OpenSystem();
  if (!conn.ok()) co_return conn.error();
  co_return std::make_unique<PackageKitClient>(std::move(*conn));
}

}  // namespace tarnwick::dbus
