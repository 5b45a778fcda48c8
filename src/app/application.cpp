/*
 * Wires the objects that share one executor and one configuration, and starts coroutines that no
 * caller awaits.
 */
#include "app/application.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>

#include "util/error.hpp"

namespace tarnwick::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Members initialize in the order the class declares them, so `config_` and `io_` must be declared
// before `updates_`, which reads both.
Application::Application(config::Config cfg, asio::any_io_executor io, Log& log)
    : config_(std::move(cfg)),
      io_(std::move(io)),
      log_(log),
      updates_(io_, PackageUpdates::fromPackageKit(config_.Packages.Managed)),
      transactions_(asio::make_strand(io_)),
      filePool_(std::make_unique<asio::thread_pool>(2)) {}

// The pool's destructor stops it and waits for the reads under way.
Application::~Application() = default;

// The executor refers to the pool without owning it, so it must not be used after this object is
// gone.
asio::any_io_executor Application::fileExecutor() {
  return filePool_->get_executor();
}

// The handler captures `this`, so this object must outlive the work; an exception ends here as one
// log line.
void Application::runInBackground(asio::any_io_executor ex, asio::awaitable<void> work) {
  asio::co_spawn(std::move(ex), std::move(work), [this](std::exception_ptr e) {
    if (e) log_.err.write("background work failed: " + exceptionText(e) + "\n");
  });
}

}  // namespace tarnwick::app
