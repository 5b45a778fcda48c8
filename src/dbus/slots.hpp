// A bound on the bus connections open at once, so that requests waiting on a
// slow peer can never use up the bus daemon's connections for this user (and
// with them every other client of the same user, systemctl included).
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace tarnwick::async {
template <typename T>
class OneShot;
}  // namespace tarnwick::async

namespace tarnwick::dbus {

class ConnectionSlots;

// One connection's place; given back when destroyed or released.
class Slot {
 public:
  Slot() = default;
  explicit Slot(ConnectionSlots* owner) : owner_(owner) {}
  Slot(Slot&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
  Slot& operator=(Slot&& o) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }

  void release();
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  ConnectionSlots* owner_ = nullptr;
};

// Shared by all threads. Waiters get freed slots in the order they came.
class ConnectionSlots {
 public:
  static constexpr std::size_t kDefaultLimit = 32;

  explicit ConnectionSlots(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // A slot, or the error "bus busy" (kind Unavailable) once the deadline has
  // passed without one; canceled when the caller is.
  boost::asio::awaitable<Result<Slot>> acquire(std::chrono::steady_clock::time_point deadline);

  void setLimit(std::size_t limit);
  std::size_t inUse() const;

 private:
  friend class Slot;
  struct Waiter {
    boost::asio::any_io_executor ex;
    std::shared_ptr<async::OneShot<bool>> granted;
  };

  bool tryTake();
  void give();

  mutable std::mutex mu_;
  std::size_t limit_;
  std::size_t used_ = 0;
  std::list<Waiter> waiters_;
};

// Whom a system bus connection is for. Each has its share of the bound, so
// that a peer that never answers can hold up only the requests for it: with
// PackageKit stuck, systemd's requests still get through, and the other way
// round.
enum class BusPeer { Systemd, PackageKit };

// The slots of the system bus for the whole process; background work that
// outlives its request gives its slot back (see Connection::releaseSlot).
ConnectionSlots& systemBusSlots(BusPeer peer);

// Sets the bound: at most `limit` connections at once, half of them (at least
// one) for PackageKit, the rest for systemd.
void setSystemBusLimit(std::size_t limit);

}  // namespace tarnwick::dbus
