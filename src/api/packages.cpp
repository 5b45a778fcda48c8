#include "api/packages.hpp"

#include <algorithm>

#include "api/hint.hpp"
#include "api/reply.hpp"
#include "packagekit/package_id.hpp"
#include "state/job_watch.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Leaves room within the server's 60 s write limit to write the reply.
constexpr auto kUpdatesBudget = 50s;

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

asio::awaitable<Result<state::PackageListPtr>> PackageHandler::loadUpdates(
    const http::Request& req) {
  return app_.updates().load(updatesDeadline(req));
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

asio::awaitable<void> PackageHandler::refresh(http::Request& req, http::Response& resp) {
  auto client = co_await packagekit::Client::connect(updatesDeadline(req));
  if (!client) {
    writeError(resp, "packagekit unavailable: " + client.error().text(), 503);
    co_return;
  }
  auto watch = co_await (*client)->refreshCacheWatched(false, updatesDeadline(req));
  if (!watch) {
    hintIfUnauthorized(app_.log().err, "refresh", watch.error());
    writeError(resp, "refresh cache: " + watch.error().text(), 500);
    (*client)->close();
    co_return;
  }
  app_.updates().invalidate();
  auto id = state::startJob(app_, *jobs_, std::move(watch.value()),
                            state::JobStart{state::JobKind::Refresh, {}, std::nullopt, req.remote});
  resp.headers.set("Location", "/api/jobs/" + id);
  writeAccepted(resp, "refresh started");
  (*client)->close();
}

asio::awaitable<void> PackageHandler::update(http::Request& req, http::Response& resp) {
  const std::string& name = req.name;
  if (!isManaged(name)) {
    writeError(resp, "package not managed", 400);
    co_return;
  }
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
  auto watch = co_await (*client)->updatePackagesWatched(std::move(ids), updatesDeadline(req));
  if (!watch) {
    hintIfUnauthorized(app_.log().err, "update " + name, watch.error());
    writeError(resp, "update package: " + watch.error().text(), 500);
    (*client)->close();
    co_return;
  }
  app_.updates().invalidate();
  std::optional<std::string> restartUnit;
  if (auto it = restartServices_.find(name); it != restartServices_.end()) restartUnit = it->second;
  auto id = state::startJob(
      app_, *jobs_, std::move(watch.value()),
      state::JobStart{state::JobKind::Update, name, std::move(restartUnit), req.remote});
  resp.headers.set("Location", "/api/jobs/" + id);
  writeAccepted(resp, "update started");
  (*client)->close();
}

}  // namespace tarnwick::api
