// Blocking work (file reads) run on a pool of its own, off the threads that
// serve requests (included by .cpp files only).
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/one_shot.hpp"

namespace tarnwick::async {

// Runs `work()` on `pool` and hands its result back on the awaiting
// coroutine's executor; a caller canceled meanwhile gets `canceled` at once,
// and the work's result is dropped when it comes.
template <typename T, typename Work>
boost::asio::awaitable<T> onPool(boost::asio::any_io_executor pool, Work work, T canceled) {
  // Counted as work of the caller's context for as long as the pool's task
  // holds it: the context does not run out of work, and so is not destroyed,
  // before the task has let go of everything of the caller's it held.
  auto ex = boost::asio::prefer(co_await boost::asio::this_coro::executor,
                                boost::asio::execution::outstanding_work.tracked);
  // Shared with the pool's task, which may finish after a canceled caller left.
  auto shot = std::make_shared<OneShot<T>>(std::move(canceled));
  boost::asio::post(pool, [shot, ex = std::move(ex), work = std::move(work)]() mutable {
    T result = work();
    // Completed on the caller's executor, where its cancellation runs too.
    // The task hands its share of the result on; its tracked executor is
    // the last thing of the caller's that it lets go of.
    boost::asio::post(ex, [shot = std::move(shot), r = std::move(result)]() mutable {
      shot->complete(std::move(r));
    });
  });
  co_return co_await shot->wait();
}

}  // namespace tarnwick::async
