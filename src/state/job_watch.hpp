// The background half of a refresh or an update that PackageKit accepted:
// the job follows its transaction to the end; then the list of updates is
// dropped again and, after a successful update, the configured unit is
// restarted, so that the service comes back on the new version.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "packagekit/watch.hpp"
#include "state/application.hpp"
#include "state/jobs.hpp"

namespace tarnwick::state {

struct NewJob {
  JobKind kind = JobKind::Update;
  std::string package;                     // empty for a refresh
  std::optional<std::string> restartUnit;  // restarted after a successful update
  std::string remote;                      // the client that asked for it
  // Why the wait for PackageKit's authorization ended without seeing it.
  std::string authorization;
};

// Records the accepted transaction as a job in `jobs` and follows it in the
// background (Application::runInBackground, on the watch's executor), not
// tied to the request; returns the job's id.
std::string startJob(state::Application& app, JobTable& jobs,
                     std::unique_ptr<packagekit::TransactionWatch> watch, NewJob start);

// Restarts the unit after its package was updated and waits for systemd to
// end the job, all by the deadline: the wait for a bus slot, the connection,
// every call and the wait for the job. The job's restart outcome: "restarted",
// else "failed: " and why ("failed: not done in time: ..." past the deadline).
boost::asio::awaitable<std::string> restartAfterUpdate(
    std::string unit, std::chrono::steady_clock::time_point deadline);

}  // namespace tarnwick::state
