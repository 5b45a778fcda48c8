// The details of one service or timer: each interface's properties in one call.
#include <limits>

#include "async/cancel.hpp"
#include "dbus/connection.hpp"
#include "dbus/properties.hpp"
#include "systemd/client.hpp"
#include "systemd/names.hpp"

namespace tarnwick::systemd {

namespace asio = boost::asio;

namespace {

// systemd's "not set" for a counter it does not keep.
constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();

// What every details read needs: the unit's object, its Unit interface, and
// the properties of its own type's interface (`iface`, named `what` in the
// error), which a unit of another type lacks.
struct FoundUnit {
  std::string path;
  UnitFacts facts;
  Result<dbus::Properties> own;
};

asio::awaitable<Result<FoundUnit>> readUnit(dbus::Connection& conn, const std::string& name,
                                            const char* iface, const char* what) {
  auto path = co_await findUnitObject(conn, name);
  if (!path) co_return path.error();
  auto unit = co_await dbus::getAllProperties(conn, kDest, *path, kUnitIface);
  if (!unit) co_return Error::wrap("get properties of " + name, unit.error());
  auto own = co_await dbus::getAllProperties(conn, kDest, *path, iface);
  if (!own) own = Error::wrap(std::string("get ") + what + " properties of " + name, own.error());
  co_return FoundUnit{std::move(*path), unitFacts(*unit), std::move(own)};
}

asio::awaitable<Result<ServiceDetails>> serviceDetails(std::shared_ptr<dbus::Connection> conn,
                                                       std::string name) {
  auto unit = co_await readUnit(*conn, name, kServiceIface, "service");
  if (!unit) co_return unit.error();
  if (!unit->own) co_return unit->own.error();
  const dbus::Properties& props = *unit->own;
  ServiceDetails d{.name = name,
                   .unit = std::move(unit->facts),
                   .outcome = serviceOutcome(props),
                   .memoryCurrent = std::nullopt};
  if (auto mem = props.u64("MemoryCurrent", kUnset); mem != kUnset) d.memoryCurrent = mem;
  co_return d;
}

asio::awaitable<Result<TimerDetails>> timerDetails(std::shared_ptr<dbus::Connection> conn,
                                                   std::string name) {
  auto unit = co_await readUnit(*conn, name, kTimerIface, "timer");
  if (!unit) co_return unit.error();
  // As in the timer list, the timer's own part is best effort: a unit of
  // another type has none, and keeps its unit facts.
  if (!unit->own) {
    TimerDetails d;
    d.name = name;
    d.unit = std::move(unit->facts);
    d.hasTimer = false;
    co_return d;
  }
  const dbus::Properties& props = *unit->own;
  TimerDetails d{.name = name,
                 .unit = std::move(unit->facts),
                 .result = props.text("Result"),
                 .nextElapseUSecRealtime = props.u64("NextElapseUSecRealtime"),
                 .lastTriggerUSec = props.u64("LastTriggerUSec"),
                 .triggerUnit = props.text("Unit"),
                 .trigger = {}};
  // How the started unit last ended is best effort: the timer's own facts stand.
  if (!d.triggerUnit.empty()) {
    if (auto path = co_await findUnitObject(*conn, d.triggerUnit)) {
      if (auto svc = co_await dbus::getAllProperties(*conn, kDest, *path, kServiceIface))
        d.trigger = serviceOutcome(*svc);
    }
  }
  co_return d;
}

}  // namespace

UnitFacts unitFacts(const dbus::Properties& p) {
  return {.description = p.text("Description"),
          .activeState = p.text("ActiveState"),
          .subState = p.text("SubState"),
          .loadState = p.text("LoadState"),
          .unitFileState = p.text("UnitFileState"),
          .activeEnterTimestamp = p.u64("ActiveEnterTimestamp"),
          .inactiveEnterTimestamp = p.u64("InactiveEnterTimestamp"),
          .stateChangeTimestamp = p.u64("StateChangeTimestamp")};
}

ServiceOutcome serviceOutcome(const dbus::Properties& p) {
  return {.result = p.text("Result"),
          .execMainCode = p.i64("ExecMainCode"),
          .execMainStatus = p.i64("ExecMainStatus"),
          .nRestarts = p.u64("NRestarts")};
}

asio::awaitable<Result<ServiceDetails>> Client::getServiceDetails(std::string name) {
  if (!conn_) co_return Error("client is closed");
  co_return co_await async::noThrowOnCancel(serviceDetails(conn_, std::move(name)));
}

asio::awaitable<Result<TimerDetails>> Client::getTimerDetails(std::string name) {
  if (!conn_) co_return Error("client is closed");
  co_return co_await async::noThrowOnCancel(timerDetails(conn_, std::move(name)));
}

}  // namespace tarnwick::systemd
