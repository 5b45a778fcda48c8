/*
 * Counts the connections in use for each bus peer and makes callers queue when the count is at its
 * limit. acquire takes a free slot at once or joins the queue; give, reached through a Slot's
 * release or destruction, passes the slot to the first waiter or lowers the count. One mutex
 * guards the limit, the count and the queue, and it is not held while a caller waits.
 */
#include "dbus/slots.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/cancel.hpp"
#include "async/one_shot.hpp"

namespace tarnwick::dbus {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    // The slot held so far goes back first, or its place would stay counted for good.
    release();
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

void Slot::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give();
}

void ConnectionSlots::setLimit(std::size_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
}

std::size_t ConnectionSlots::inUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool ConnectionSlots::tryTake() {
  std::lock_guard lock(mu_);
  // Those already waiting come first.
  if (used_ >= limit_ || !waiters_.empty()) return false;
  ++used_;
  return true;
}

void ConnectionSlots::give() {
  std::unique_lock lock(mu_);
  // After the limit was lowered, returned slots retire until the count fits: with 12 in use and a
  // new limit of 10, the first two only lower the count and the third goes to a waiter.
  if (waiters_.empty() || used_ > limit_) {
    --used_;
    return;
  }
  // The slot passes on as it is, still counted as used.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  // The waiter's own executor completes its wait; one that has stopped waiting
  // in the meantime hands the slot on again.
  asio::post(next.ex, [this, granted = std::move(next.granted)] {
    if (!granted->complete(true)) give();
  });
}

asio::awaitable<Result<Slot>> ConnectionSlots::acquire(Clock::time_point deadline) {
  if (tryTake()) co_return Slot(this);
  if (co_await async::cancelRequested())
    co_return Error(async::kCanceledText, Error::Kind::Canceled);
  const Error busy("bus busy", Error::Kind::Unavailable);
  if (deadline <= Clock::now()) co_return busy;
  auto ex = co_await asio::this_coro::executor;
  auto granted = std::make_shared<async::OneShot<bool>>(false);
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    // Tried again under the lock, as a slot given back since tryTake may have found no waiter to
    // go to.
    if (used_ < limit_ && waiters_.empty()) {
      ++used_;
      taken = true;
    } else {
      waiters_.push_back(Waiter{ex, granted});
    }
  }
  if (taken) co_return Slot(this);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([weak = std::weak_ptr(granted)](boost::system::error_code ec) {
    if (ec) return;
    if (auto g = weak.lock()) g->complete(false);
  });
  const bool got = co_await granted->wait();
  timer.cancel();
  if (got) co_return Slot(this);
  {
    std::lock_guard lock(mu_);
    // A waiter left behind would make tryTake refuse newcomers even with slots free. If give() has
    // already removed it, the posted handler passes the slot on.
    waiters_.remove_if([&](const Waiter& w) { return w.granted == granted; });
  }
  if (co_await async::cancelRequested())
    co_return Error(async::kCanceledText, Error::Kind::Canceled);
  co_return busy;
}

ConnectionSlots& systemBusSlots(BusPeer peer) {
  static ConnectionSlots systemd(ConnectionSlots::kDefaultLimit -
                                 ConnectionSlots::kDefaultLimit / 2);
  static ConnectionSlots packageKit(ConnectionSlots::kDefaultLimit / 2);
  return peer == BusPeer::Systemd ? systemd : packageKit;
}

void setSystemBusLimit(std::size_t limit) {
  // A limit of 5 gives PackageKit 2 and systemd 3; the floor of one keeps PackageKit usable at a
  // limit of 1.
  const std::size_t packageKit = std::max<std::size_t>(1, limit / 2);
  systemBusSlots(BusPeer::PackageKit).setLimit(packageKit);
  systemBusSlots(BusPeer::Systemd).setLimit(std::max<std::size_t>(1, limit - packageKit));
}

}  // namespace tarnwick::dbus
