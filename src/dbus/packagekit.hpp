// Client of the PackageKit daemon over a private system bus connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace tarnwick::dbus {

class Connection;
class SignalQueue;

// Package name -> full package ID of its pending update.
using UpdateMap = std::map<std::string, std::string>;

struct Updates {
  UpdateMap map;
  // false: the wait ended at the time limit or on loss of the connection, so the
  // map may be partial.
  bool complete = true;
};

// Watches one PackageKit transaction until its Finished signal. Owns the
// connection it watches on and closes it when done or destroyed.
class TransactionWatch {
 public:
  TransactionWatch(std::shared_ptr<Connection> conn, std::shared_ptr<SignalQueue> queue,
                   std::string path, std::string rule);
  ~TransactionWatch();
  TransactionWatch(const TransactionWatch&) = delete;
  TransactionWatch& operator=(const TransactionWatch&) = delete;

  // PackageKit's exit enum value from Finished (1 = success), or an error: the
  // connection was lost, the limit passed, or an ErrorCode signal was seen (the
  // wait still runs to Finished, then reports that error).
  boost::asio::awaitable<Result<std::uint32_t>> WaitFinished(
      std::chrono::steady_clock::duration limit);

  const std::string& Path() const { return path_; }

 private:
  void finish();

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<SignalQueue> queue_;
  std::string path_;
  std::string rule_;
};

class PackageKitClient {
 public:
  explicit PackageKitClient(std::shared_ptr<Connection> conn);
  ~PackageKitClient();
  PackageKitClient(const PackageKitClient&) = delete;
  PackageKitClient& operator=(const PackageKitClient&) = delete;

  void Close();

  // Success means PackageKit accepted the request; the work goes on inside it.
  boost::asio::awaitable<Status> RefreshCache(bool force);

  // The wait for the transaction's signals ends at min(60 s after the GetUpdates
  // reply, deadline).
  boost::asio::awaitable<Result<Updates>> GetUpdates(
      std::chrono::steady_clock::time_point deadline =
          std::chrono::steady_clock::time_point::max());

  // An empty list sends nothing and succeeds.
  boost::asio::awaitable<Status> UpdatePackages(std::vector<std::string> packageIDs);

  // As above, but subscribed to the new transaction's signals before the method
  // is sent. On success the watch takes over this client's connection and the
  // client is unusable afterwards. An empty list sends nothing and yields nullptr.
  boost::asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> UpdatePackagesWatched(
      std::vector<std::string> packageIDs);
  boost::asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> RefreshCacheWatched(bool force);

 private:
  boost::asio::awaitable<Result<std::string>> createTransaction();

  std::shared_ptr<Connection> conn_;
};

boost::asio::awaitable<Result<std::unique_ptr<PackageKitClient>>> NewPackageKitClient();

// Fields of a package ID "name;version;arch;data".
std::string packageIDName(std::string_view id);
std::string PackageIDVersion(std::string_view id);

}  // namespace tarnwick::dbus
