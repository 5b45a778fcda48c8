// Client of the PackageKit daemon over a private system bus connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace tarnwick::dbus {

class Connection;
class Message;
class SignalQueue;

// PackageKit's numbers that this client reads or sends.
inline constexpr std::uint32_t kExitSuccess = 1;            // Finished: the work was done
inline constexpr std::uint32_t kStatusWaitingForAuth = 31;  // the transaction's Status
inline constexpr std::uint32_t kStatusFinished = 18;        // a refused one goes straight here
inline constexpr std::uint64_t kFilterNone = 0;             // GetUpdates: every package
inline constexpr std::uint64_t kFilterInstalled = 1 << 2;   // Resolve: installed versions only
inline constexpr std::uint32_t kInfoInstalled = 1;          // a Package signal's info
inline constexpr std::uint32_t kInfoSecurity = 8;
inline constexpr std::uint64_t kTransactionFlagOnlyTrusted = 1 << 1;  // UpdatePackages

// Package name -> full package ID of its pending update.
using UpdateMap = std::map<std::string, std::string>;

struct Updates {
  UpdateMap map;
  // false: the wait ended at the time limit or on loss of the connection, so the
  // map may be partial.
  bool complete = true;
  // The names in the map whose update PackageKit's info marks as a security one.
  std::set<std::string> security;
};

// Whether a Package signal's info says security. PackageKit sends the update's
// kind in the low 16 bits and, from some backends, its severity in the high 16.
bool isSecurityInfo(std::uint32_t info);

// Package name -> the version installed on the host; a name that is not
// installed has no entry.
using InstalledMap = std::map<std::string, std::string>;

struct Installed {
  InstalledMap versions;
  // false: cut short as Updates::complete, so a missing name says nothing.
  bool complete = true;
};

// What a watched transaction reported on its way: a changed Status or
// Percentage property, an ErrorCode (code, details), a RequireRestart (type,
// package ID) or Finished (exit value).
struct TransactionEvent {
  enum class Kind { Status, Percentage, ErrorCode, RequireRestart, Finished };
  Kind kind = Kind::Status;
  std::uint32_t value = 0;
  std::string text;
};
using TransactionEvents = std::function<void(const TransactionEvent&)>;

// What the client reads from one signal it receives: a transaction's
// reports (as a watch hears them), the Status of a PropertiesChanged (as the
// wait for authorization sees it), a Package signal's (info, package ID), the
// error an ErrorCode stands for, and whether a NameOwnerChanged says that
// PackageKit left the bus.
struct SignalReading {
  std::vector<TransactionEvent> events;
  std::optional<std::uint32_t> status;
  std::optional<std::pair<std::uint32_t, std::string>> package;
  std::string error;
  bool packageKitLeft = false;
};
SignalReading readSignal(const Message& sig);

// Follows PackageKit's transactions for the whole program over one bus
// connection of its own, so that a watch costs no connection however many
// transactions are under way: the bus daemon's connections for the user are
// not used up by jobs waiting behind a long one. The connection is opened when
// first needed, and again after it was lost; it is long-lived and lies outside
// the bound of Connection::OpenSystem. It and every watch kept on it live on
// `executor`. Thread-safe.
class TransactionWatcher {
 public:
  explicit TransactionWatcher(boost::asio::any_io_executor executor);
  ~TransactionWatcher();
  TransactionWatcher(const TransactionWatcher&) = delete;
  TransactionWatcher& operator=(const TransactionWatcher&) = delete;

  boost::asio::any_io_executor executor() const;
  // How many transactions it follows now.
  std::size_t watching() const;
  // Whether its connection is open and subscribed (it opens when needed).
  bool connected() const;

  struct State;

 private:
  friend class PackageKitClient;
  std::shared_ptr<State> state_;
};

// Watches one PackageKit transaction until its Finished signal, on the
// transaction watcher it was kept by, or else on the connection it was started
// on, which it then owns and closes when done or destroyed. It is awaited and
// destroyed on executor().
class TransactionWatch {
 public:
  TransactionWatch(std::shared_ptr<Connection> conn, std::shared_ptr<SignalQueue> queue,
                   std::string path, std::vector<std::string> rules);
  TransactionWatch(std::shared_ptr<TransactionWatcher::State> watcher,
                   std::shared_ptr<SignalQueue> queue, std::string path);
  ~TransactionWatch();
  TransactionWatch(const TransactionWatch&) = delete;
  TransactionWatch& operator=(const TransactionWatch&) = delete;

  // PackageKit's exit value from Finished (kExitSuccess and others), or an error: the
  // connection was lost, PackageKit left the bus, the limit passed, or an
  // ErrorCode signal was seen (the
  // wait still runs to Finished, then reports that error).
  // `events`, when set, hears each of the transaction's reports as it comes.
  // Awaited on any other executor than executor(), it fails at once.
  boost::asio::awaitable<Result<std::uint32_t>> WaitFinished(
      std::chrono::steady_clock::duration limit, TransactionEvents events = {});

  const std::string& Path() const { return path_; }
  // Where the watch must be awaited (its connection's executor).
  boost::asio::any_io_executor executor() const { return executor_; }

 private:
  void finish();

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<TransactionWatcher::State> watcher_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<SignalQueue> queue_;
  std::string path_;
  std::vector<std::string> rules_;
};

// A transaction that PackageKit was sent: the watch that follows it, and how
// the wait for its authorization ended (an error when it did not see the
// transaction authorized: refused, not decided in time, no answer to the call).
struct SentTransaction {
  std::unique_ptr<TransactionWatch> watch;
  Status authorized;
};

class PackageKitClient {
 public:
  explicit PackageKitClient(std::shared_ptr<Connection> conn);
  ~PackageKitClient();
  PackageKitClient(const PackageKitClient&) = delete;
  PackageKitClient& operator=(const PackageKitClient&) = delete;

  void Close();

  // Every call it makes ends by the deadline; the wait for the transaction's
  // signals ends at min(60 s after the GetUpdates reply, deadline), or at once
  // when PackageKit leaves the bus.
  boost::asio::awaitable<Result<Updates>> GetUpdates(
      std::chrono::steady_clock::time_point deadline =
          std::chrono::steady_clock::time_point::max());

  // The installed versions of `names` (Resolve with the installed filter), with
  // the same limits as GetUpdates. An empty list sends nothing.
  boost::asio::awaitable<Result<Installed>> ResolveInstalled(
      std::vector<std::string> names, std::chrono::steady_clock::time_point deadline =
                                          std::chrono::steady_clock::time_point::max());

  // Start a transaction, subscribed to its signals before the method is sent,
  // and return once PackageKit has authorized it (or it ended). With a
  // `watcher`, the watch is kept by it (from before the method was sent, so
  // that it misses nothing) and this client stays usable; without one, the
  // watch takes over this client's connection and the client is unusable
  // afterwards. Every call ends by the deadline; the wait for authorization
  // after 30 s or at the deadline. An empty list sends nothing and yields no
  // watch.
  //
  // Once UpdatePackages has been sent, PackageKit may carry it out whatever
  // the wait saw: the result is then the watch, with the wait's outcome (an
  // ErrorCode before authorization, such as a refusal, is its error, and the
  // watch sees it again). It is an error only when the call was not sent or
  // PackageKit refused it in its reply.
  boost::asio::awaitable<Result<SentTransaction>> UpdatePackagesWatched(
      std::vector<std::string> packageIDs,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      TransactionWatcher* watcher = nullptr);
  // The same for RefreshCache, whose wait's error is the call's error.
  boost::asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> RefreshCacheWatched(
      bool force,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      TransactionWatcher* watcher = nullptr);

 private:
  std::shared_ptr<Connection> conn_;
};

// Connects within the deadline (see Connection::Open).
boost::asio::awaitable<Result<std::unique_ptr<PackageKitClient>>> NewPackageKitClient(
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Fields of a package ID "name;version;arch;data".
std::string packageIDName(std::string_view id);
std::string packageIDVersion(std::string_view id);

}  // namespace tarnwick::dbus
