// Client of the PackageKit daemon over a private system bus connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "packagekit/watch.hpp"
#include "util/error.hpp"

namespace tarnwick::dbus {
class Connection;
}  // namespace tarnwick::dbus

namespace tarnwick::packagekit {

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

// Package name -> the version installed on the host; a name that is not
// installed has no entry.
using InstalledMap = std::map<std::string, std::string>;

struct Installed {
  InstalledMap versions;
  // false: cut short as Updates::complete, so a missing name says nothing.
  bool complete = true;
};

// A transaction that PackageKit was sent: the watch that follows it, and how
// the wait for its authorization ended (an error when it did not see the
// transaction authorized: refused, not decided in time, no answer to the call).
struct SentTransaction {
  std::unique_ptr<TransactionWatch> watch;
  Status authorized;
};

class Client {
 public:
  // Connects within the deadline (see dbus::Connection::open).
  static boost::asio::awaitable<Result<std::unique_ptr<Client>>> connect(
      std::chrono::steady_clock::time_point deadline =
          std::chrono::steady_clock::time_point::max());

  explicit Client(std::shared_ptr<dbus::Connection> conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void close();

  // Every call it makes ends by the deadline; the wait for the transaction's
  // signals ends at min(60 s after the GetUpdates reply, deadline), or at once
  // when PackageKit leaves the bus.
  boost::asio::awaitable<Result<Updates>> getUpdates(
      std::chrono::steady_clock::time_point deadline =
          std::chrono::steady_clock::time_point::max());

  // The installed versions of `names` (Resolve with the installed filter), with
  // the same limits as GetUpdates. An empty list sends nothing.
  boost::asio::awaitable<Result<Installed>> resolveInstalled(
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
  boost::asio::awaitable<Result<SentTransaction>> updatePackagesWatched(
      std::vector<std::string> packageIDs,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      TransactionWatcher* watcher = nullptr);
  // The same for RefreshCache, whose wait's error is the call's error.
  boost::asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> refreshCacheWatched(
      bool force,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      TransactionWatcher* watcher = nullptr);

 private:
  std::shared_ptr<dbus::Connection> conn_;
};

}  // namespace tarnwick::packagekit
