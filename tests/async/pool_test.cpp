// onPool: blocking work on a pool, its result handed back on the caller's executor.
#include "async/pool.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tarnwick::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Work that is slow to go away once it has run: the pool's task still holds
// it, and whatever else of the caller's it holds, after the result went back.
struct SlowToLetGo {
  bool armed = true;
  SlowToLetGo() = default;
  SlowToLetGo(SlowToLetGo&& o) noexcept : armed(std::exchange(o.armed, false)) {}
  ~SlowToLetGo() {
    if (armed) std::this_thread::sleep_for(100ms);
  }
  int operator()() const { return 7; }
};

// The caller's context must not run out of work, and so be destroyed, while
// the pool's task still holds its executor (a strand here, whose release
// touches the context's services).
TEST(OnPool, TheCallersContextOutlivesWhatThePoolsTaskHoldsOfIt) {
  asio::thread_pool pool(1);
  std::optional<int> got;
  {
    asio::io_context ioc;
    asio::co_spawn(
        asio::make_strand(ioc),
        [&]() -> asio::awaitable<void> {
          got = co_await onPool(pool.get_executor(), SlowToLetGo{}, -1);
        },
        asio::detached);
    ioc.run();
  }
  EXPECT_EQ(got, 7);
  pool.join();
}

}  // namespace
}  // namespace tarnwick::async
