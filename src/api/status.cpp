#include "api/status.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/records.hpp"
#include "api/reply.hpp"
#include "api/services.hpp"
#include "dbus/systemd.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> StatusHandler::operator()(http::Request& req, http::Response& resp) {
  const config::Config& cfg = app_.config();
  // A forced summary asks PackageKit afresh, unless a fetch is under way or
  // began a moment ago: forced however often, PackageKit is asked once a while.
  const bool forced = queryValue(req.query, "forceRefresh") == std::optional<std::string>("true");

  // The packages and the units are independent: both are asked for at once.
  std::vector<PackageResponse> packages;
  auto readPackages = [&]() -> asio::awaitable<void> {
    if (cfg.Packages.Managed.empty()) co_return;
    auto list = co_await packages_.loadUpdates(req, forced);
    packages = packages_.buildResponse(list ? list.value().get() : nullptr);
  };
  // Both kinds over one connection; without a bus both lists stay empty.
  std::vector<dbus::UnitStatus> services;
  std::vector<dbus::TimerStatus> timers;
  auto readStates = [&]() -> asio::awaitable<void> {
    const auto& wantServices = cfg.Services.Managed;
    const auto& wantTimers = cfg.Timers.Managed;
    if (wantServices.empty() && wantTimers.empty()) co_return;
    auto client = co_await dbus::NewSystemdClient(updatesDeadline(req));
    if (!client) co_return;
    auto states = co_await (*client)->GetStates(wantServices, wantTimers);
    (*client)->Close();
    for (std::size_t i = 0; i < wantServices.size(); ++i)
      services.push_back(states.services[i] ? std::move(*states.services[i])
                                            : servicePlaceholder(wantServices[i]));
    for (std::size_t i = 0; i < wantTimers.size(); ++i)
      timers.push_back(states.timers[i] ? std::move(*states.timers[i])
                                        : timerPlaceholder(wantTimers[i]));
  };
  co_await (readPackages() && readStates());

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
