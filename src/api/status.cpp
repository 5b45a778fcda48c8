#include "api/status.hpp"

#include "api/records.hpp"
#include "api/reply.hpp"
#include "api/services.hpp"
#include "dbus/systemd.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;

asio::awaitable<void> statusHandler::operator()(http::Request& req, http::Response& resp) {
  if (queryValue(req.query, "forceRefresh") == std::optional<std::string>("true"))
    cache_.invalidate();

  std::vector<packageResponse> packages;
  if (!cfg_.Packages.Managed.empty()) {
    auto map = co_await packages_.loadUpdates(req);
    packages = packages_.buildResponse(map ? map.value().get() : nullptr);
  }

  // Each kind over a client of its own; without a bus its list stays empty.
  std::vector<dbus::UnitStatus> services;
  if (!cfg_.Services.Managed.empty()) {
    if (auto client = co_await dbus::NewSystemdClient()) {
      services = co_await readUnits(**client, cfg_.Services.Managed,
                                    &dbus::SystemdClient::GetUnitStatus, &servicePlaceholder);
      (*client)->Close();
    }
  }
  std::vector<dbus::TimerStatus> timers;
  if (!cfg_.Timers.Managed.empty()) {
    if (auto client = co_await dbus::NewSystemdClient()) {
      timers = co_await readUnits(**client, cfg_.Timers.Managed,
                                  &dbus::SystemdClient::GetTimerStatus, &timerPlaceholder);
      (*client)->Close();
    }
  }

  JsonWriter w(64 + (packages.size() + services.size() + timers.size()) * 128);
  w.beginObject();
  w.key("packages");
  writeList(w, packages);
  w.key("services");
  writeList(w, services);
  w.key("timers");
  writeList(w, timers);
  w.endObject();
  writeJSON(resp, w.str());
}

}  // namespace tarnwick::api
