#include "api/packages.hpp"

#include <algorithm>

#include "api/hint.hpp"
#include "api/reply.hpp"
#include "async/cancel.hpp"
#include "packagekit/package_id.hpp"
#include "state/job_watch.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Leaves room within the server's 60 s write limit to write the reply.
constexpr auto kUpdatesBudget = 50s;

// What a job's 202 says.
std::string_view startedText(state::JobKind kind) {
  return kind == state::JobKind::Refresh ? "refresh started" : "update started";
}

// The reply of the request that started a job, written again for one that
// joined it: the same status, body and Location.
void writeStartReply(http::Response& resp, const state::JobStart::Reply& reply) {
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
  StartGuard(state::JobTable& jobs, std::shared_ptr<state::JobStart> start,
             const http::Response& resp)
      : jobs_(jobs), start_(std::move(start)), resp_(resp) {}
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  ~StartGuard() {
    auto location = resp_.headers.get("Location");
    jobs_.endStart(start_,
                   state::JobStart::Reply{resp_.status, resp_.body,
                                          location ? std::string(*location) : std::string()});
  }

 private:
  state::JobTable& jobs_;
  std::shared_ptr<state::JobStart> start_;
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

std::vector<PackageResponse> PackageHandler::buildResponse(const state::PackageList* list) const {
  std::vector<PackageResponse> rows;
  rows.reserve(managed_.size());
  for (const auto& name : managed_) {
    PackageResponse row;
    row.name = name;
    if (list != nullptr) {
      const packagekit::Updates& updates = list->updates;
      if (auto it = updates.map.find(name); it != updates.map.end()) {
        row.hasUpdate = true;
        row.newVersion = packagekit::packageIDVersion(it->second);
        row.security = updates.security.count(name) > 0;
      }
      if (list->installed) {
        row.installedKnown = true;
        if (auto it = list->installed->find(name); it != list->installed->end())
          row.installedVersion = it->second;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

asio::awaitable<Result<state::PackageListPtr>> PackageHandler::loadUpdates(const http::Request& req,
                                                                           bool forced) {
  return app_.updates().load(updatesDeadline(req), forced);
}

asio::awaitable<state::PackageListPtr> PackageHandler::fetchUpdates(http::Request& req,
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

asio::awaitable<bool> PackageHandler::joined(state::JobKind kind, std::vector<std::string> packages,
                                             const http::Request& req, http::Response& resp,
                                             std::shared_ptr<state::JobStart>& start) {
  const auto deadline = updatesDeadline(req);
  for (;;) {
    state::JobClaim claim = jobs_->claim(kind, packages);
    switch (claim.kind) {
      case state::JobClaim::Kind::Start:
        start = std::move(claim.start);
        co_return false;
      case state::JobClaim::Kind::Join:
        resp.headers.set("Location", "/api/jobs/" + claim.jobId);
        writeAccepted(resp, startedText(kind));
        co_return true;
      case state::JobClaim::Kind::Conflict:
        resp.headers.set("Location", "/api/jobs/" + claim.jobId);
        writeError(resp, "packages overlap job " + claim.jobId, 409);
        co_return true;
      case state::JobClaim::Kind::Wait:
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
  std::shared_ptr<state::JobStart> start;
  std::vector<std::string> none;
  if (co_await joined(state::JobKind::Refresh, std::move(none), req, resp, start)) co_return;
  StartGuard guard(*jobs_, std::move(start), resp);
  auto client = co_await packagekit::Client::connect(updatesDeadline(req));
  if (!client) {
    writeError(resp, "packagekit unavailable: " + client.error().text(), 503);
    co_return;
  }
  auto watch =
      co_await (*client)->refreshCacheWatched(false, updatesDeadline(req), &app_.transactions());
  if (!watch) {
    hintIfUnauthorized(app_.log().err, "refresh", watch.error());
    writeError(resp, "refresh cache: " + watch.error().text(), 500);
    (*client)->close();
    co_return;
  }
  app_.updates().invalidate();
  auto id =
      state::startJob(app_, *jobs_, std::move(watch.value()),
                      state::NewJob{state::JobKind::Refresh, {}, std::nullopt, req.remote, {}});
  resp.headers.set("Location", "/api/jobs/" + id);
  writeAccepted(resp, startedText(state::JobKind::Refresh));
  (*client)->close();
}

asio::awaitable<void> PackageHandler::update(http::Request& req, http::Response& resp) {
  const std::string& name = req.name;
  if (!isManaged(name)) {
    writeError(resp, "package not managed", 400);
    co_return;
  }
  // An update of a package whose update job is under way joins it: one
  // transaction, and one restart of its service.
  std::shared_ptr<state::JobStart> start;
  std::vector<std::string> packages{name};
  if (co_await joined(state::JobKind::Update, std::move(packages), req, resp, start)) co_return;
  StartGuard guard(*jobs_, std::move(start), resp);
  auto list = co_await fetchUpdates(req, resp);
  if (!list) co_return;
  const packagekit::UpdateMap& map = list->updates.map;
  auto entry = map.find(name);
  if (entry == map.end()) {
    writeError(resp, "no update available for " + name, 409);
    co_return;
  }
  auto client = co_await packagekit::Client::connect(updatesDeadline(req));
  if (!client) {
    writeError(resp, "packagekit unavailable: " + client.error().text(), 503);
    co_return;
  }
  std::vector<std::string> ids{entry->second};
  auto sent = co_await (*client)->updatePackagesWatched(std::move(ids), updatesDeadline(req),
                                                        &app_.transactions());
  if (!sent) {
    hintIfUnauthorized(app_.log().err, "update " + name, sent.error());
    writeError(resp, "update package: " + sent.error().text(), 500);
    (*client)->close();
    co_return;
  }
  // Sent: PackageKit may carry it out whatever the wait for its authorization
  // saw, so it is a job either way, which tells how that wait ended.
  const Status& authorized = sent->authorized;
  if (authorized)
    app_.updates().invalidate();
  else
    hintIfUnauthorized(app_.log().err, "update " + name, authorized.error());
  std::optional<std::string> restartUnit;
  if (auto it = restartServices_.find(name); it != restartServices_.end()) restartUnit = it->second;
  auto id = state::startJob(
      app_, *jobs_, std::move(sent->watch),
      state::NewJob{state::JobKind::Update, name, std::move(restartUnit), req.remote,
                    authorized ? std::string() : authorized.error().text()});
  resp.headers.set("Location", "/api/jobs/" + id);
  writeAccepted(resp, startedText(state::JobKind::Update));
  (*client)->close();
}

}  // namespace tarnwick::api
