// Follows one accepted PackageKit transaction to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "packagekit/transaction.hpp"
#include "util/error.hpp"

namespace tarnwick::dbus {
class Connection;
class SignalQueue;
}  // namespace tarnwick::dbus

namespace tarnwick::packagekit {

// Watches one PackageKit transaction until its Finished signal. Owns the
// connection it watches on and closes it when done or destroyed; like that
// connection, it is awaited and destroyed on the executor it was made on.
class TransactionWatch {
 public:
  TransactionWatch(std::shared_ptr<dbus::Connection> conn, std::shared_ptr<dbus::SignalQueue> queue,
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
  boost::asio::awaitable<Result<std::uint32_t>> waitFinished(
      std::chrono::steady_clock::duration limit, TransactionEvents events = {});

  const std::string& path() const { return path_; }
  // Where the watch must be awaited (its connection's executor).
  boost::asio::any_io_executor executor() const { return executor_; }

 private:
  void finish();

  std::shared_ptr<dbus::Connection> conn_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<dbus::SignalQueue> queue_;
  std::string path_;
  std::vector<std::string> rules_;
};

}  // namespace tarnwick::packagekit
