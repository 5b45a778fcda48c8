// Blocking work (file reads) run on a pool of its own, off the threads that
// serve requests (included by .cpp files only).
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/one_shot.hpp"

namespace tarnwick::async {

// Runs `work()` on `pool` and hands its result back on the awaiting
// coroutine's executor; a caller canceled meanwhile gets `canceled` at once,
// and the work's result is dropped when it comes.
template <typename T, typename Work>
boost::asio::awaitable<T> onPool(boost::asio::any_io_executor pool, Work work, T canceled) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Shared with the pool's task, which may finish after a canceled caller left.
  auto shot = std::make_shared<OneShot<T>>(std::move(canceled));
  boost::asio::post(pool, [shot, ex, work = std::move(work)]() mutable {
    T result = work();
    // Completed on the caller's executor, where its cancellation runs too.
    boost::asio::post(ex,
                      [shot, r = std::move(result)]() mutable { shot->complete(std::move(r)); });
  });
  co_return co_await shot->wait();
}

}  // namespace tarnwick::async
