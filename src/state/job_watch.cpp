#include "state/job_watch.hpp"

#include <chrono>

#include "packagekit/enums.hpp"
#include "systemd/client.hpp"

namespace tarnwick::state {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A transaction that has not finished after this long is not waited for.
constexpr auto kWatchLimit = 30min;

// How long the restart after an update may take, from the wait for a bus slot
// to systemd's end of the job, before it counts as failed.
constexpr auto kRestartLimit = 5min;

// How a watched transaction ended, as its job's state. PackageKit's exit
// value 1 is success; what PackageKit reported as a failure (its ErrorCode
// signal, a refusal among them) is a failure; a PackageKit that could not be
// followed to the end (gone, silent, the connection lost) leaves the job lost.
JobState endState(const Result<std::uint32_t>& finished) {
  if (finished)
    return finished.value() == packagekit::kExitSuccess ? JobState::Finished : JobState::Failed;
  switch (finished.error().kind()) {
    case Error::Kind::Failed:
    case Error::Kind::Refused:
      return JobState::Failed;
    default:
      return JobState::Lost;
  }
}

// The restart's outcome as the job tells it.
std::string restartOutcome(const Result<std::string>& ended) {
  if (!ended) return "failed: " + ended.error().text();
  if (ended.value() == "done") return "restarted";
  return "failed: " + ended.value();
}

asio::awaitable<void> follow(std::unique_ptr<packagekit::TransactionWatch> watch,
                             state::PackageUpdates* updates, JobTable* jobs, std::string id,
                             std::optional<std::string> restartUnit) {
  // Named, not a temporary (GCC 12: docs/ARCHITECTURE.md).
  packagekit::TransactionEvents events = [jobs, id](const packagekit::TransactionEvent& ev) {
    jobs->update(id, [&](Job& j) { j.record(ev); });
  };
  auto finished = co_await watch->waitFinished(kWatchLimit, std::move(events));
  watch.reset();
  // The list was fetched while PackageKit was still at work.
  updates->invalidate();
  const auto now = [] { return std::chrono::system_clock::now(); };
  const JobState end = endState(finished);
  if (end == JobState::Lost) {
    jobs->lose(id, finished.error().text());
    co_return;
  }
  if (end == JobState::Failed) {
    jobs->update(id, [&](Job& j) {
      if (j.ended()) return;
      j.state = JobState::Failed;
      if (!j.restartUnit.empty()) j.restartResult = "not done because the update failed";
      j.endedAt = now();
    });
    co_return;
  }
  if (restartUnit) {
    std::string unit = *restartUnit;
    const auto deadline = std::chrono::steady_clock::now() + kRestartLimit;
    const auto outcome = co_await restartAfterUpdate(std::move(unit), deadline);
    jobs->update(id, [&](Job& j) {
      if (!j.ended()) j.restartResult = outcome;
    });
  }
  jobs->update(id, [&](Job& j) {
    if (j.ended()) return;
    j.state = JobState::Finished;
    j.endedAt = now();
  });
}

}  // namespace

asio::awaitable<std::string> restartAfterUpdate(std::string unit,
                                                std::chrono::steady_clock::time_point deadline) {
  Result<std::string> ended = Error("no connection to systemd");
  auto client = co_await systemd::Client::connect(deadline);
  if (client) {
    ended =
        co_await (*client)->runActionToEnd(systemd::UnitAction::Restart, std::move(unit), deadline);
    (*client)->close();
  } else {
    ended = client.error();
  }
  if (!ended && std::chrono::steady_clock::now() >= deadline)
    co_return "failed: not done in time: " + ended.error().text();
  co_return restartOutcome(ended);
}

std::string startJob(state::Application& app, JobTable& jobs,
                     std::unique_ptr<packagekit::TransactionWatch> watch, NewJob start) {
  std::string id = jobs.add(start.kind, std::move(start.package), watch->path(),
                            start.restartUnit.value_or(""), std::move(start.remote));
  if (!start.authorization.empty())
    jobs.update(id, [&](Job& j) { j.authorization = std::move(start.authorization); });
  // Not tied to the request: the watch outlives its reply on purpose.
  auto ex = watch->executor();
  app.runInBackground(std::move(ex), follow(std::move(watch), &app.updates(), &jobs, id,
                                            std::move(start.restartUnit)));
  return id;
}

}  // namespace tarnwick::state
