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
  // and return once PackageKit has authorized it (or it ended): an ErrorCode
  // before that, such as a refusal, is the call's error. On success the watch
  // takes over this client's connection and the client is unusable afterwards.
  // Every call ends by the deadline; the wait for authorization after 30 s or
  // at the deadline. An empty list sends nothing and yields nullptr.
  boost::asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> updatePackagesWatched(
      std::vector<std::string> packageIDs, std::chrono::steady_clock::time_point deadline =
                                               std::chrono::steady_clock::time_point::max());
  boost::asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> refreshCacheWatched(
      bool force, std::chrono::steady_clock::time_point deadline =
                      std::chrono::steady_clock::time_point::max());

 private:
  std::shared_ptr<dbus::Connection> conn_;
};

}  // namespace tarnwick::packagekit
