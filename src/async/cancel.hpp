// Cancellation glue for the coroutines of the bus and journal code (included by
// .cpp files only).
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace tarnwick::async {

// Runs op with Asio's throw-on-cancel turned off, so that a canceled operation
// comes back as an error value instead of an exception thrown at the next
// co_await inside this layer. The caller's setting is restored afterwards.
template <typename T>
boost::asio::awaitable<T> noThrowOnCancel(boost::asio::awaitable<T> op) {
  const bool previous = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  T result = co_await std::move(op);
  co_await boost::asio::this_coro::throw_if_cancelled(previous);
  co_return result;
}

// True once the awaiting coroutine has been asked to stop.
inline boost::asio::awaitable<bool> cancelRequested() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

inline constexpr const char* kCanceledText = "operation canceled";

}  // namespace tarnwick::async
