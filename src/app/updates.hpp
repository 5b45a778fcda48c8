// The pending package updates that all requests share: the last list from
// PackageKit, served for 300 s, and the one fetch under way when it is missing.
// A list also holds the installed versions of the managed packages.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dbus/packagekit.hpp"
#include "util/error.hpp"

namespace tarnwick::app {

// What one fetch learned from PackageKit.
struct PackageList {
  dbus::Updates updates;
  // nullopt: the installed versions are not known, as PackageKit's answer to
  // that question failed or was cut short; the updates stand on their own.
  std::optional<dbus::InstalledMap> installed;
};
using PackageListPtr = std::shared_ptr<const PackageList>;
using SteadyTime = std::chrono::steady_clock::time_point;

// The last list of pending updates. Every invalidate() starts a new
// generation, and only a list whose fetch began in the current generation is
// stored: one begun before an update finished is already out of date. The
// lock is held only while the fields are touched, never across a bus call.
class PackageUpdateCache {
 public:
  using Clock = std::function<SteadyTime()>;
  static constexpr std::chrono::seconds kFreshFor{300};

  explicit PackageUpdateCache(Clock now = &std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // The stored list while fresh (at most 300 s old), else null.
  PackageListPtr get() const;
  // The generation to hand back to set() with the list fetched from now on.
  std::uint64_t generation() const;
  // Stores the list unless invalidate() was called since `generation` was
  // read; false when it was dropped.
  bool set(PackageListPtr list, std::uint64_t generation);
  void invalidate();
  // The wall-clock time of the last stored list (the epoch when empty).
  std::chrono::system_clock::time_point storedAt() const;

 private:
  Clock now_;
  mutable std::shared_mutex mu_;
  PackageListPtr list_;
  SteadyTime fetchedAt_{};
  std::chrono::system_clock::time_point storedAt_{};
  std::uint64_t generation_ = 0;
};

// The cache, and one fetch for all the requests that miss it at the same
// time, so that waiting requests never pile up transactions (and bus
// connections) of their own. A request that comes after an invalidate() does
// not join a fetch begun before it.
class PackageUpdates {
 public:
  // A forced load that comes within this time of the start of the last fetch
  // gets that fetch's outcome instead of asking again.
  static constexpr std::chrono::seconds kForcedReuse{5};

  // Asks PackageKit; its wait for the list ends by the deadline at the latest.
  using Fetch = std::function<boost::asio::awaitable<Result<PackageList>>(SteadyTime deadline)>;

  // Fetches run on strands of `io`, not tied to the request that started them.
  PackageUpdates(boost::asio::any_io_executor io, Fetch fetch,
                 PackageUpdateCache::Clock now = &std::chrono::steady_clock::now);
  ~PackageUpdates();
  PackageUpdates(const PackageUpdates&) = delete;
  PackageUpdates& operator=(const PackageUpdates&) = delete;

  // The cached list, or the one that the current fetch brings (stored when
  // its updates are complete). Waits until `deadline` at most, whoever started
  // the fetch; a fetch started here ends by then too. An error of kind
  // Unavailable: PackageKit could not be reached at all.
  // `forced` passes the cache by, but not the fetch: it joins the one under
  // way, or gets the outcome of one begun within kForcedReuse; only when there
  // is neither does it empty the cache and start one.
  boost::asio::awaitable<Result<PackageListPtr>> load(SteadyTime deadline, bool forced = false);

  PackageListPtr cached() const { return cache_.get(); }
  std::chrono::system_clock::time_point storedAt() const { return cache_.storedAt(); }
  void invalidate() { cache_.invalidate(); }

  // A new client; GetUpdates and, at the same time on the same connection,
  // the installed versions of `names`; the client closed. Only a failure of
  // GetUpdates fails the fetch.
  static boost::asio::awaitable<Result<PackageList>> fetchFromPackageKit(
      std::vector<std::string> names, SteadyTime deadline);
  static Fetch fromPackageKit(std::vector<std::string> names);

 private:
  struct Flight;
  boost::asio::awaitable<void> fly(std::shared_ptr<Flight> flight);

  boost::asio::any_io_executor io_;
  Fetch fetch_;
  PackageUpdateCache::Clock now_;
  PackageUpdateCache cache_;
  std::mutex mu_;  // guards flight_ and last_; taken before the cache's lock, never inside it
  std::shared_ptr<Flight> flight_;
  std::shared_ptr<Flight> last_;  // the last one started, under way or done
};

}  // namespace tarnwick::app
