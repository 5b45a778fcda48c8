// Endpoints of the managed packages, and the cache of pending updates that
// they share with the status summary.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/jobs.hpp"
#include "api/metrics_registry.hpp"
#include "api/records.hpp"
#include "config/config.hpp"
#include "dbus/packagekit.hpp"
#include "http/message.hpp"

namespace tarnwick::api {

using UpdateMapPtr = std::shared_ptr<const dbus::UpdateMap>;

// The last list of pending updates, served for 300 s. The lock is held only
// while the two fields are touched, never across a bus call.
class packageUpdateCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kFreshFor{300};

  explicit packageUpdateCache(Clock now = &std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // The stored map while fresh (at most 300 s old), else null.
  UpdateMapPtr get() const;
  void set(UpdateMapPtr updates);
  void invalidate();
  // The wall-clock time of the last set (the epoch when empty), for the metrics.
  std::chrono::system_clock::time_point storedAt() const;

 private:
  Clock now_;
  mutable std::shared_mutex mu_;
  UpdateMapPtr updates_;
  std::chrono::steady_clock::time_point fetchedAt_{};
  std::chrono::system_clock::time_point storedAt_{};
};

// How long a request may wait for PackageKit's list: long enough to be useful,
// short enough that its reply is still written within the server's write limit.
std::chrono::steady_clock::time_point updatesDeadline(const http::Request& req);

class packageHandler {
 public:
  // `metrics`, when given, counts how the watched update transactions end.
  // Every accepted transaction becomes a job in `jobs` (a table of its own
  // when none is given).
  packageHandler(const config::PackagesConfig& cfg, packageUpdateCache& cache,
                 MetricsRegistry* metrics = nullptr, JobTable* jobs = nullptr)
      : managed_(cfg.Managed),
        restartServices_(cfg.RestartServices),
        cache_(cache),
        ownJobs_(jobs ? nullptr : std::make_unique<JobTable>()),
        jobs_(jobs ? *jobs : *ownJobs_),
        metrics_(metrics) {}

  boost::asio::awaitable<void> list(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> refresh(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> update(http::Request& req, http::Response& resp);

  // One row per managed package, in configuration order; no map: no updates.
  std::vector<packageResponse> buildResponse(const dbus::UpdateMap* updates) const;

  // The cached map, or a fresh one from PackageKit (stored when complete). An
  // error of kind Unavailable: PackageKit could not be reached at all.
  boost::asio::awaitable<Result<UpdateMapPtr>> loadUpdates(const http::Request& req);

 private:
  bool isManaged(std::string_view name) const;
  // The map, or null after an error reply was written.
  boost::asio::awaitable<UpdateMapPtr> fetchUpdates(http::Request& req, http::Response& resp);

  const std::vector<std::string>& managed_;
  const std::map<std::string, std::string>& restartServices_;
  packageUpdateCache& cache_;
  std::unique_ptr<JobTable> ownJobs_;
  JobTable& jobs_;
  MetricsRegistry* metrics_;
};

}  // namespace tarnwick::api
