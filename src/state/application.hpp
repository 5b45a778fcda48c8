// The application object: everything that lives as long as the program and
// that requests share. Built once in run(); the router and the handlers hold
// references to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "http/reply_budget.hpp"
#include "log/writers.hpp"
#include "state/updates.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tarnwick::state {

// The most that replies waiting to be written, and the journal reads that
// make them, hold at once.
inline constexpr std::size_t kReplyBudgetBytes = 64 * 1024 * 1024;

class Application {
 public:
  // `io` runs the requests and the shared work. The io_context must stop
  // running before the application is destroyed.
  Application(config::Config cfg, boost::asio::any_io_executor io, log::Log& log);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const config::Config& config() const { return config_; }
  log::Log& log() { return log_; }
  PackageUpdates& updates() { return updates_; }
  http::ReplyBudget& replyBudget() { return replyBudget_; }
  // Follows every accepted transaction over one bus connection.
  packagekit::TransactionWatcher& transactions() { return transactions_; }

  // Reads that block on files (the journal, the reboot marker) run on
  // threads of their own.
  boost::asio::any_io_executor fileExecutor();

  // Runs work that outlives the request that started it (the watch of an
  // accepted transaction) on `ex`, the executor of what it drives (a bus
  // connection is only ever used on the executor it was opened on); an
  // exception that escapes it is reported on the error log and ends only that
  // work.
  void runInBackground(boost::asio::any_io_executor ex, boost::asio::awaitable<void> work);

 private:
  const config::Config config_;
  boost::asio::any_io_executor io_;
  log::Log& log_;
  PackageUpdates updates_;
  // Before the pool: a read under way there gives its lease back to it.
  http::ReplyBudget replyBudget_{kReplyBudgetBytes};
  packagekit::TransactionWatcher transactions_;
  std::unique_ptr<boost::asio::thread_pool> filePool_;
};

}  // namespace tarnwick::state
