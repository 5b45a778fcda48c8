// A result handed once to one awaiting coroutine, by its producer or by the
// coroutine's own cancellation, whichever comes first (included by .cpp files
// only).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancel.hpp"

namespace tarnwick::async {

// Everything runs on the awaiting coroutine's executor. A result that comes
// before the wait is kept for it, so a producer that finishes (or fails) early
// never leaves the waiter hanging. The waiter is always resumed through a post,
// never from inside complete(): a producer may be in the middle of a library
// call that must not be re-entered.
template <typename T>
class OneShot {
 public:
  // `canceled` is what the wait returns when the waiting coroutine is canceled
  // first, or when this object goes away while it waits. (Given here, not as an
  // argument of the wait: GCC 12, docs/ARCHITECTURE.md.)
  explicit OneShot(T canceled) : canceled_(std::move(canceled)) {}
  ~OneShot() {
    if (handler_) deliver(std::move(canceled_));
  }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // The first result wins; false when one was already taken.
  bool complete(T value) {
    if (done_) return false;
    done_ = true;
    if (handler_)
      deliver(std::move(value));
    else
      early_.emplace(std::move(value));
    return true;
  }

  bool done() const { return done_; }

  // The result, or the canceled value. One wait per OneShot.
  boost::asio::awaitable<T> wait() {
    if (early_) {
      T v = std::move(*early_);
      early_.reset();
      co_return v;
    }
    if (done_ || co_await cancelRequested()) {
      done_ = true;
      co_return std::move(canceled_);
    }
    ex_ = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [this](auto handler) {
          handler_.emplace(std::move(handler));
          slot_ = handler_->get_cancellation_slot();
          if (!slot_.is_connected()) return;
          std::weak_ptr<char> alive = alive_;
          slot_.assign([this, alive](boost::asio::cancellation_type) {
            if (alive.expired() || done_) return;
            done_ = true;
            inCancel_ = true;
            deliver(std::move(canceled_));
            inCancel_ = false;
          });
        },
        boost::asio::use_awaitable);
  }

 private:
  // Boost 1.81's move assignment of any_completion_handler wraps the source
  // instead of moving it, so the handler is only ever constructed in place.
  using Handler = boost::asio::any_completion_handler<void(T)>;

  void deliver(T value) {
    // The slot's own handler must not be cleared while it runs.
    if (!inCancel_ && slot_.is_connected()) slot_.clear();
    auto h = std::move(*handler_);
    handler_.reset();
    boost::asio::post(
        ex_, [h = std::move(h), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }

  bool done_ = false;
  bool inCancel_ = false;
  T canceled_;
  std::optional<T> early_;
  std::optional<Handler> handler_;
  boost::asio::any_io_executor ex_;
  boost::asio::cancellation_slot slot_;
  // Lets a cancellation that fires after this object is gone do nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace tarnwick::async
