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

// Watches one PackageKit transaction until its Finished signal. Owns the
// connection it watches on and closes it when done or destroyed; like that
// connection, it is awaited and destroyed on the executor it was made on.
class TransactionWatch {
 public:
  TransactionWatch(std::shared_ptr<Connection> conn, std::shared_ptr<SignalQueue> queue,
                   std::string path, std::vector<std::string> rules);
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
  boost::asio::any_io_executor executor_;
  std::shared_ptr<SignalQueue> queue_;
  std::string path_;
  std::vector<std::string> rules_;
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
  // and return once PackageKit has authorized it (or it ended): an ErrorCode
  // before that, such as a refusal, is the call's error. On success the watch
  // takes over this client's connection and the client is unusable afterwards.
  // Every call ends by the deadline; the wait for authorization after 30 s or
  // at the deadline. An empty list sends nothing and yields nullptr.
  boost::asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> UpdatePackagesWatched(
      std::vector<std::string> packageIDs, std::chrono::steady_clock::time_point deadline =
                                               std::chrono::steady_clock::time_point::max());
  boost::asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> RefreshCacheWatched(
      bool force, std::chrono::steady_clock::time_point deadline =
                      std::chrono::steady_clock::time_point::max());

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
