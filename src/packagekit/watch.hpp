// Follows accepted PackageKit transactions to their end: the watch of one, and
// the watcher that keeps every watch of the program on one bus connection.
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

class Client;
class TransactionWatch;

// Follows PackageKit's transactions for the whole program over one bus
// connection of its own, so that a watch costs no connection however many
// transactions are under way: the bus daemon's connections for the user are
// not used up by jobs waiting behind a long one. The connection is opened when
// first needed, and again after it was lost; it is long-lived and lies outside
// the bound of dbus::Connection::openSystem. It and every watch kept on it live
// on `executor`. Thread-safe.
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
  friend class Client;
  std::shared_ptr<State> state_;
};

// A watch of transaction `path` kept by the watcher, keeping its signals from
// now on; the watcher's connection is opened first when it is not, by the
// deadline at most.
boost::asio::awaitable<Result<std::unique_ptr<TransactionWatch>>> keepTransaction(
    std::shared_ptr<TransactionWatcher::State> watcher, const std::string& path,
    std::chrono::steady_clock::time_point deadline);

// The watcher's side of a watch it keeps: its executor, and the end of the
// watch's keeping.
boost::asio::any_io_executor watcherExecutor(const TransactionWatcher::State& watcher);
void releaseTransaction(TransactionWatcher::State& watcher, const std::string& path,
                        std::shared_ptr<dbus::SignalQueue> queue);

// Watches one PackageKit transaction until its Finished signal, on the
// transaction watcher it was kept by, or else on the connection it was started
// on, which it then owns and closes when done or destroyed. It is awaited and
// destroyed on executor().
class TransactionWatch {
 public:
  TransactionWatch(std::shared_ptr<dbus::Connection> conn, std::shared_ptr<dbus::SignalQueue> queue,
                   std::string path, std::vector<std::string> rules);
  TransactionWatch(std::shared_ptr<TransactionWatcher::State> watcher,
                   std::shared_ptr<dbus::SignalQueue> queue, std::string path);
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
  std::shared_ptr<TransactionWatcher::State> watcher_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<dbus::SignalQueue> queue_;
  std::string path_;
  std::vector<std::string> rules_;
};

}  // namespace tarnwick::packagekit
