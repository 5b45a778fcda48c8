// Endpoints of the managed packages, over the update list that they share
// with the status summary.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/jobs.hpp"
#include "api/metrics_registry.hpp"
#include "api/records.hpp"
#include "app/application.hpp"
#include "http/message.hpp"

namespace tarnwick::api {

// How long a request may wait for PackageKit's list: long enough to be useful,
// short enough that its reply is still written within the server's write limit.
std::chrono::steady_clock::time_point updatesDeadline(const http::Request& req);

// Restarts the unit after its package was updated and waits for systemd to
// end the job, all by the deadline: the wait for a bus slot, the connection,
// every call and the wait for the job. The job's restart outcome: "restarted",
// else "failed: " and why ("failed: not done in time: ..." past the deadline).
boost::asio::awaitable<std::string> restartAfterUpdate(
    std::string unit, std::chrono::steady_clock::time_point deadline);

class PackageHandler {
 public:
  // `metrics`, when given, counts how the watched update transactions end.
  // Every accepted transaction becomes a job in `jobs`, which refresh and
  // update need; the list alone does without.
  explicit PackageHandler(app::Application& app, MetricsRegistry* metrics = nullptr,
                          JobTable* jobs = nullptr)
      : managed_(app.config().Packages.Managed),
        restartServices_(app.config().Packages.RestartServices),
        app_(app),
        jobs_(jobs),
        metrics_(metrics) {}

  boost::asio::awaitable<void> list(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> refresh(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> update(http::Request& req, http::Response& resp);

  // One row per managed package, in configuration order; no list: no updates,
  // installed versions unknown.
  std::vector<PackageResponse> buildResponse(const app::PackageList* list) const;

  // The cached list, or the one the fetch under way brings (stored when
  // complete); `forced` passes the cache by (app::PackageUpdates::load). An
  // error of kind Unavailable: PackageKit could not be reached.
  boost::asio::awaitable<Result<app::PackageListPtr>> loadUpdates(const http::Request& req,
                                                                  bool forced = false);

 private:
  bool isManaged(std::string_view name) const;
  // The join rule: true when the request joined a job, or the start of one,
  // and its reply is written; false when it is to start the job itself, under
  // `start`, which then takes its reply to the requests that join it meanwhile.
  boost::asio::awaitable<bool> joined(JobKind kind, std::vector<std::string> packages,
                                      const http::Request& req, http::Response& resp,
                                      std::shared_ptr<JobStart>& start);
  // The list, or null after an error reply was written.
  boost::asio::awaitable<app::PackageListPtr> fetchUpdates(http::Request& req,
                                                           http::Response& resp);

  const std::vector<std::string>& managed_;
  const std::map<std::string, std::string>& restartServices_;
  app::Application& app_;
  JobTable* jobs_;
  MetricsRegistry* metrics_;
};

}  // namespace tarnwick::api
