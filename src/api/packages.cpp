#include "api/packages.hpp"

#include <algorithm>

#include "api/hint.hpp"
#include "api/reply.hpp"
#include "async/cancel.hpp"
#include "dbus/systemd.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Leaves room within the server's 60 s write limit to write the reply.
constexpr auto kUpdatesBudget = 50s;

// A transaction that has not finished after this long is not waited for.
constexpr auto kWatchLimit = 30min;

// How a watched transaction ended. PackageKit's exit value 1 is success; an
// error that PackageKit reported (its ErrorCode signal) is a failure; any other
// error means the watch lost the transaction.
JobResult jobResult(const Result<std::uint32_t>& finished) {
  if (finished)
    return finished.value() == dbus::kExitSuccess ? JobResult::Success : JobResult::Failed;
  return finished.error().text().starts_with("PackageKit error") ? JobResult::Failed
                                                                 : JobResult::Lost;
}

// How long the restart after an update may take, from the wait for a bus slot
// to systemd's end of the job, before it counts as failed.
constexpr auto kRestartLimit = 5min;

// What to do once a transaction that PackageKit accepted has ended.
struct AfterTransaction {
  app::PackageUpdates* updates;
  std::optional<std::string> restartUnit;  // after a successful update
  MetricsRegistry* metrics = nullptr;      // counts update transactions
  JobTable* jobs = nullptr;
  std::string jobId;
};

// PackageKit's Status values before a transaction does any work.
bool waiting(std::uint32_t status) {
  return status == 0 || status == 1 || status == 30 || status == dbus::kStatusWaitingForAuth;
}

// The job's record of one report of its transaction; a job that has ended
// (lost at shutdown) stays as it is.
void record(Job& j, const dbus::TransactionEvent& ev) {
  using K = dbus::TransactionEvent::Kind;
  if (j.ended()) return;
  switch (ev.kind) {
    case K::Status:
      j.status = ev.value;
      if (j.state == JobState::Queued && !waiting(ev.value)) j.state = JobState::Running;
      break;
    case K::Percentage:
      // 101 is PackageKit's "cannot say".
      j.percentage = ev.value <= 100 ? std::optional<std::uint32_t>(ev.value) : std::nullopt;
      break;
    case K::ErrorCode:
      if (!j.errorCode) {
        j.errorCode = ev.value;
        j.errorText = ev.text;
      }
      break;
    case K::RequireRestart:
      if (strongerRestart(j.requireRestart, ev.value)) j.requireRestart = ev.value;
      if (asksReboot(ev.value)) {
        // A restart without a real package ID (apt's backend sends "aptcc;;;"
        // when it cannot tell) is put down to the job's own package.
        std::string name =
            dbus::packageIDVersion(ev.text).empty() ? j.package : dbus::packageIDName(ev.text);
        if (!name.empty() && std::find(j.rebootPackages.begin(), j.rebootPackages.end(), name) ==
                                 j.rebootPackages.end())
          j.rebootPackages.push_back(std::move(name));
      }
      break;
    case K::Finished:
      j.exit = ev.value;
      break;
  }
}

// The restart's outcome as the job tells it.
std::string restartOutcome(const Result<std::string>& ended) {
  if (!ended) return "failed: " + ended.error().text();
  if (ended.value() == "done") return "restarted";
  return "failed: " + ended.value();
}

}  // namespace

asio::awaitable<std::string> restartAfterUpdate(std::string unit,
                                                std::chrono::steady_clock::time_point deadline) {
  Result<std::string> ended = Error("no connection to systemd");
  auto systemd = co_await dbus::NewSystemdClient(deadline);
  if (systemd) {
    ended =
        co_await (*systemd)->RunActionToEnd(dbus::UnitAction::Restart, std::move(unit), deadline);
    (*systemd)->Close();
  } else {
    ended = systemd.error();
  }
  if (!ended && std::chrono::steady_clock::now() >= deadline)
    co_return "failed: not done in time: " + ended.error().text();
  co_return restartOutcome(ended);
}

namespace {

// After PackageKit accepted a refresh or an update: follow the transaction in
// its job; when it ends, drop the cached list again (it was fetched while
// PackageKit was still at work), and after a successful update restart the
// configured unit, so that the service comes back on the new version.
asio::awaitable<void> afterTransaction(std::unique_ptr<dbus::TransactionWatch> watch,
                                       AfterTransaction then) {
  JobTable* jobs = then.jobs;
  const std::string id = then.jobId;
  // Named, not a temporary: GCC destroys such a coroutine argument twice.
  dbus::TransactionEvents events = [jobs, id](const dbus::TransactionEvent& ev) {
    jobs->update(id, [&](Job& j) { record(j, ev); });
  };
  auto finished = co_await watch->WaitFinished(kWatchLimit, std::move(events));
  watch.reset();
  then.updates->invalidate();
  const JobResult result = jobResult(finished);
  if (then.metrics != nullptr) then.metrics->countUpdateJob(result);
  const auto now = [] { return std::chrono::system_clock::now(); };
  if (result == JobResult::Lost) {
    jobs->lose(id, finished.error().text());
    co_return;
  }
  if (result == JobResult::Failed) {
    jobs->update(id, [&](Job& j) {
      if (j.ended()) return;
      j.state = JobState::Failed;
      if (!j.restartUnit.empty()) j.restartResult = "not done because the update failed";
      j.endedAt = now();
    });
    co_return;
  }
  if (then.restartUnit) {
    std::string unit = *then.restartUnit;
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

// Records the accepted transaction as a job and follows it in the background;
// returns the job's id. `authorization`: why the wait for it ended unseen.
std::string watchInBackground(app::Application& app, std::unique_ptr<dbus::TransactionWatch> watch,
                              AfterTransaction then, JobKind kind, std::string package,
                              std::string remote, std::string authorization = {}) {
  then.jobId = then.jobs->add(kind, std::move(package), watch->Path(),
                              then.restartUnit.value_or(""), std::move(remote));
  std::string id = then.jobId;
  if (!authorization.empty())
    then.jobs->update(id, [&](Job& j) { j.authorization = std::move(authorization); });
  // Not tied to the request: the watch outlives its reply on purpose.
  auto ex = watch->executor();
  app.runInBackground(std::move(ex), afterTransaction(std::move(watch), std::move(then)));
  return id;
}

// What a job's 202 says.
std::string_view startedText(JobKind kind) {
  return kind == JobKind::Refresh ? "refresh started" : "update started";
}

// The reply of the request that started a job, written again for one that
// joined it: the same status, body and Location.
void writeStartReply(http::Response& resp, const JobStart::Reply& reply) {
  if (!reply.location.empty()) resp.headers.set("Location", reply.location);
  if (reply.status == 202) {
    resp.writeHeader(202);
    resp.body.append(reply.body);
    return;
  }
  std::string_view message = reply.body;
  if (message.ends_with('\n')) message.remove_suffix(1);
  writeError(resp, message, reply.status);
}

// Holds the start of a job for the requests that join it; however the
// handler ends, its reply (written by then) is theirs.
class StartGuard {
 public:
  StartGuard(JobTable& jobs, std::shared_ptr<JobStart> start, const http::Response& resp)
      : jobs_(jobs), start_(std::move(start)), resp_(resp) {}
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  ~StartGuard() {
    auto location = resp_.headers.get("Location");
    jobs_.endStart(start_, JobStart::Reply{resp_.status, resp_.body,
                                           location ? std::string(*location) : std::string()});
  }

 private:
  JobTable& jobs_;
  std::shared_ptr<JobStart> start_;
  const http::Response& resp_;
};

}  // namespace

std::chrono::steady_clock::time_point updatesDeadline(const http::Request& req) {
  if (req.headerEnd == std::chrono::steady_clock::time_point{})
    return std::chrono::steady_clock::time_point::max();
  return req.headerEnd + kUpdatesBudget;
}

bool PackageHandler::isManaged(std::string_view name) const {
  return std::find(managed_.begin(), managed_.end(), name) != managed_.end();
}

std::vector<PackageResponse> PackageHandler::buildResponse(const app::PackageList* list) const {
  std::vector<PackageResponse> rows;
  rows.reserve(managed_.size());
  for (const auto& name : managed_) {
    PackageResponse row;
    row.Name = name;
    if (list != nullptr) {
      const dbus::Updates& updates = list->updates;
      if (auto it = updates.map.find(name); it != updates.map.end()) {
        row.HasUpdate = true;
        row.NewVersion = dbus::packageIDVersion(it->second);
        row.Security = updates.security.count(name) > 0;
      }
      if (list->installed) {
        row.InstalledKnown = true;
        if (auto it = list->installed->find(name); it != list->installed->end())
          row.InstalledVersion = it->second;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

asio::awaitable<Result<app::PackageListPtr>> PackageHandler::loadUpdates(const http::Request& req,
                                                                         bool forced) {
  return app_.updates().load(updatesDeadline(req), forced);
}

asio::awaitable<app::PackageListPtr> PackageHandler::fetchUpdates(http::Request& req,
                                                                  http::Response& resp) {
  auto map = co_await loadUpdates(req);
  if (!map) {
    if (map.error().kind() == Error::Kind::Unavailable)
      writeError(resp, "packagekit unavailable: " + map.error().text(), 503);
    else
      writeError(resp, "get updates: " + map.error().text(), 500);
    co_return nullptr;
  }
  co_return map.value();
}

asio::awaitable<void> PackageHandler::list(http::Request& req, http::Response& resp) {
  auto list = co_await fetchUpdates(req, resp);
  if (!list) co_return;
  JsonWriter w(32 + managed_.size() * 128);
  writePackageList(w, buildResponse(list.get()));
  writeJSON(resp, w.str());
}

asio::awaitable<bool> PackageHandler::joined(JobKind kind, std::vector<std::string> packages,
                                             const http::Request& req, http::Response& resp,
                                             std::shared_ptr<JobStart>& start) {
  const auto deadline = updatesDeadline(req);
  for (;;) {
    JobClaim claim = jobs_->claim(kind, packages);
    switch (claim.kind) {
      case JobClaim::Kind::Start:
        start = std::move(claim.start);
        co_return false;
      case JobClaim::Kind::Join:
        resp.headers.set("Location", "/api/jobs/" + claim.jobId);
        writeAccepted(resp, startedText(kind));
        co_return true;
      case JobClaim::Kind::Conflict:
        resp.headers.set("Location", "/api/jobs/" + claim.jobId);
        writeError(resp, "packages overlap job " + claim.jobId, 409);
        co_return true;
      case JobClaim::Kind::Wait:
        break;
    }
    auto reply = co_await claim.start->wait(deadline);
    if (co_await async::cancelRequested()) co_return true;
    if (reply && reply->status != 0 && claim.covers) {
      writeStartReply(resp, *reply);
      co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      writeError(resp, "packagekit unavailable: no reply in time", 503);
      co_return true;
    }
    // The start ended without a reply, or held only some of the packages:
    // look again, now that it is a job or nothing.
  }
}

asio::awaitable<void> PackageHandler::refresh(http::Request& req, http::Response& resp) {
  // Every refresh asked for while one is under way joins it.
  std::shared_ptr<JobStart> start;
  std::vector<std::string> none;
  if (co_await joined(JobKind::Refresh, std::move(none), req, resp, start)) co_return;
  StartGuard guard(*jobs_, std::move(start), resp);
  auto client = co_await dbus::NewPackageKitClient(updatesDeadline(req));
  if (!client) {
    writeError(resp, "packagekit unavailable: " + client.error().text(), 503);
    co_return;
  }
  auto watch =
      co_await (*client)->RefreshCacheWatched(false, updatesDeadline(req), &app_.transactions());
  if (!watch) {
    HintIfUnauthorized(app_.log().err, "refresh", watch.error());
    writeError(resp, "refresh cache: " + watch.error().text(), 500);
    (*client)->Close();
    co_return;
  }
  app_.updates().invalidate();
  // Named, not a braced temporary: GCC destroys such a coroutine argument twice.
  AfterTransaction then{&app_.updates(), std::nullopt, nullptr, jobs_, {}};
  std::string package;
  auto id = watchInBackground(app_, std::move(watch.value()), std::move(then), JobKind::Refresh,
                              std::move(package), req.remote);
  resp.headers.set("Location", "/api/jobs/" + id);
  writeAccepted(resp, "refresh started");
  (*client)->Close();
}

asio::awaitable<void> PackageHandler::update(http::Request& req, http::Response& resp) {
  const std::string& name = req.name;
  if (!isManaged(name)) {
    writeError(resp, "package not managed", 400);
    co_return;
  }
  // An update of a package whose update job is under way joins it: one
  // transaction, and one restart of its service.
  std::shared_ptr<JobStart> start;
  std::vector<std::string> packages{name};
  if (co_await joined(JobKind::Update, std::move(packages), req, resp, start)) co_return;
  StartGuard guard(*jobs_, std::move(start), resp);
  auto list = co_await fetchUpdates(req, resp);
  if (!list) co_return;
  const dbus::UpdateMap& map = list->updates.map;
  auto entry = map.find(name);
  if (entry == map.end()) {
    writeError(resp, "no update available for " + name, 409);
    co_return;
  }
  auto client = co_await dbus::NewPackageKitClient(updatesDeadline(req));
  if (!client) {
    writeError(resp, "packagekit unavailable: " + client.error().text(), 503);
    co_return;
  }
  std::vector<std::string> ids{entry->second};
  auto sent = co_await (*client)->UpdatePackagesWatched(std::move(ids), updatesDeadline(req),
                                                        &app_.transactions());
  if (!sent) {
    HintIfUnauthorized(app_.log().err, "update " + name, sent.error());
    writeError(resp, "update package: " + sent.error().text(), 500);
    (*client)->Close();
    co_return;
  }
  // Sent: PackageKit may carry it out whatever the wait for its authorization
  // saw, so it is a job either way, which tells how that wait ended.
  const Status& authorized = sent->authorized;
  if (authorized)
    app_.updates().invalidate();
  else
    HintIfUnauthorized(app_.log().err, "update " + name, authorized.error());
  std::optional<std::string> restartUnit;
  if (auto it = restartServices_.find(name); it != restartServices_.end()) restartUnit = it->second;
  AfterTransaction then{&app_.updates(), std::move(restartUnit), metrics_, jobs_, {}};
  std::string package = name;
  auto id = watchInBackground(app_, std::move(sent->watch), std::move(then), JobKind::Update,
                              std::move(package), req.remote,
                              authorized ? std::string() : authorized.error().text());
  resp.headers.set("Location", "/api/jobs/" + id);
  writeAccepted(resp, "update started");
  (*client)->Close();
}

}  // namespace tarnwick::api
