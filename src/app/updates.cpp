#include "app/updates.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// How long past a fetch's deadline its waiters wait for the list it then hands over.
constexpr auto kDeliveryGrace = 1s;

}  // namespace

PackageListPtr PackageUpdateCache::get() const {
  std::shared_lock lock(mu_);
  if (!list_) return nullptr;
  if (now_() - fetchedAt_ > kFreshFor) return nullptr;
  return list_;
}

std::uint64_t PackageUpdateCache::generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

bool PackageUpdateCache::set(PackageListPtr list, std::uint64_t generation) {
  // Freshness counts from when the list arrived, not from when it was asked for.
  auto now = now_();
  auto wall = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  if (generation != generation_) return false;
  list_ = std::move(list);
  fetchedAt_ = now;
  storedAt_ = wall;
  return true;
}

void PackageUpdateCache::invalidate() {
  std::unique_lock lock(mu_);
  list_.reset();
  fetchedAt_ = {};
  storedAt_ = {};
  ++generation_;
}

std::chrono::system_clock::time_point PackageUpdateCache::storedAt() const {
  std::shared_lock lock(mu_);
  return storedAt_;
}

// One fetch and the requests waiting for it. Each waiter has a wake-up of its
// own, since waiters run on different executors; the outcome is read under mu.
struct PackageUpdates::Flight {
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  Flight(std::uint64_t g, SteadyTime d, SteadyTime s) : generation(g), deadline(d), started(s) {}

  const std::uint64_t generation;
  const SteadyTime deadline;  // the fetch's wait ends by then
  const SteadyTime started;
  std::mutex mu;
  std::optional<Result<PackageListPtr>> outcome;
  std::vector<std::shared_ptr<Wakeup>> waiters;
};

PackageUpdates::PackageUpdates(asio::any_io_executor io, Fetch fetch, PackageUpdateCache::Clock now)
    : io_(std::move(io)), fetch_(std::move(fetch)), now_(now), cache_(std::move(now)) {}

PackageUpdates::~PackageUpdates() = default;

asio::awaitable<Result<PackageListPtr>> PackageUpdates::load(SteadyTime deadline, bool forced) {
  if (!forced)
    if (auto cached = cache_.get()) co_return cached;

  const auto ex = co_await asio::this_coro::executor;
  auto wakeup = std::make_shared<Flight::Wakeup>(ex, 1);
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // Looked at again under the lock: a fetch may have stored its list since.
    if (!forced)
      if (auto cached = cache_.get()) co_return cached;
    auto generation = cache_.generation();
    if (flight_ && flight_->generation == generation) {
      flight = flight_;
    } else if (forced && last_ && last_->generation == generation &&
               now_() - last_->started <= kForcedReuse) {
      // Asked for afresh just after a fetch began: that fetch is fresh enough.
      flight = last_;
    } else {
      // A forced fetch empties the cache, as the list it replaces is in doubt.
      if (forced) {
        cache_.invalidate();
        generation = cache_.generation();
      }
      flight_ = std::make_shared<Flight>(generation, deadline, now_());
      last_ = flight_;
      flight = flight_;
      start = true;
    }
    std::lock_guard flightLock(flight->mu);
    if (flight->outcome) co_return *flight->outcome;
    flight->waiters.push_back(wakeup);
  }
  // Nothing escapes fly(), which turns every failure into the waiters' outcome.
  if (start) asio::co_spawn(asio::make_strand(io_), fly(flight), asio::detached);

  // A fetch ends by its own deadline, and a request that joined one that
  // outlasts its time by far stops waiting at its own. Past the fetch's
  // deadline a request waits a moment more, for the outcome then on its way,
  // but no longer: a fetch that hangs holds no request beyond its budget.
  // Requests that arrive together have deadlines a few milliseconds apart; one
  // whose deadline falls just before the fetch's waits for the fetch's own
  // outcome too, rather than answering a moment before it with a vaguer error.
  const auto until = flight->deadline == SteadyTime::max() ? deadline
                     : deadline < flight->deadline - kDeliveryGrace
                         ? deadline
                         : flight->deadline + kDeliveryGrace;
  asio::steady_timer timer(ex, until);
  (void)co_await (wakeup->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  {
    std::lock_guard flightLock(flight->mu);
    if (flight->outcome) co_return *flight->outcome;
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    co_return Error("operation canceled", Error::Kind::Canceled);
  co_return Error("no list from PackageKit within the time limit");
}

asio::awaitable<void> PackageUpdates::fly(std::shared_ptr<Flight> flight) {
  std::optional<Result<PackageListPtr>> outcome;
  try {
    auto got = co_await fetch_(flight->deadline);
    if (!got) {
      outcome.emplace(got.error());
    } else {
      const bool complete = got->updates.complete;
      auto list = std::make_shared<const PackageList>(std::move(*got));
      // A list cut short by the time limit or a lost connection is not kept.
      if (complete) cache_.set(list, flight->generation);
      outcome.emplace(std::move(list));
    }
  } catch (...) {
    outcome.emplace(Error("fetch updates: " + exceptionText(std::current_exception())));
  }
  {
    std::lock_guard lock(mu_);
    if (flight_ == flight) flight_.reset();
  }
  std::lock_guard flightLock(flight->mu);
  flight->outcome = std::move(outcome);
  for (auto& w : flight->waiters) w->try_send(boost::system::error_code{});
  flight->waiters.clear();
}

asio::awaitable<Result<PackageList>> PackageUpdates::fetchFromPackageKit(
    std::vector<std::string> names, SteadyTime deadline) {
  auto client = co_await dbus::NewPackageKitClient(deadline);
  if (!client) co_return client.error();
  dbus::PackageKitClient& pk = **client;
  std::optional<Result<dbus::Updates>> updates;
  std::optional<Result<dbus::Installed>> installed;
  // Both questions at once: the second adds no wait of its own to the list.
  auto askUpdates = [&]() -> asio::awaitable<void> {
    updates.emplace(co_await pk.GetUpdates(deadline));
  };
  auto askInstalled = [&]() -> asio::awaitable<void> {
    installed.emplace(co_await pk.ResolveInstalled(names, deadline));
  };
  co_await (askUpdates() && askInstalled());
  pk.Close();
  if (!updates->ok()) co_return updates->error();
  PackageList list{std::move(updates->value()), std::nullopt};
  // Versions cut short would call some installed packages missing: unknown.
  if (installed->ok() && installed->value().complete)
    list.installed = std::move(installed->value().versions);
  co_return list;
}

PackageUpdates::Fetch PackageUpdates::fromPackageKit(std::vector<std::string> names) {
  return [names = std::move(names)](SteadyTime deadline) {
    return fetchFromPackageKit(names, deadline);
  };
}

}  // namespace tarnwick::app
