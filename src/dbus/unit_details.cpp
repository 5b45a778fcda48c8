// The details of one service or timer: each interface's properties in one call.
#include <limits>

#include "async/cancel.hpp"
#include "dbus/connection.hpp"
#include "dbus/properties.hpp"
#include "dbus/systemd.hpp"
#include "dbus/systemd_names.hpp"

namespace tarnwick::dbus {

namespace asio = boost::asio;

namespace {

using namespace systemd_names;

// systemd's "not set" for a counter it does not keep.
constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Reads from a reply already in hand, with no bus call of its own, so all eight facts come from
// one GetAll answer.
UnitFacts unitFacts(const Properties& p) {
  return {.Description = p.text("Description"),
          .ActiveState = p.text("ActiveState"),
          .SubState = p.text("SubState"),
          .LoadState = p.text("LoadState"),
          .UnitFileState = p.text("UnitFileState"),
          .ActiveEnterTimestamp = p.u64("ActiveEnterTimestamp"),
          .InactiveEnterTimestamp = p.u64("InactiveEnterTimestamp"),
          .StateChangeTimestamp = p.u64("StateChangeTimestamp")};
}

// Shared by both details reads: a service passes its own properties, a timer passes those of the
// unit it starts.
ServiceOutcome serviceOutcome(const Properties& p) {
  return {.Result = p.text("Result"),
          .ExecMainCode = p.i64("ExecMainCode"),
          .ExecMainStatus = p.i64("ExecMainStatus"),
          .NRestarts = p.u64("NRestarts")};
}

namespace {

// The unit's object and its Unit interface, which every details read needs.
struct FoundUnit {
  std::string path;
  UnitFacts facts;
};

// Takes references, which is sound because both callers await it at once while their own frames
// hold the connection and the name.
asio::awaitable<Result<FoundUnit>> readUnit(Connection& conn, const std::string& name) {
  auto path = co_await findUnitObject(conn, name);
  // Passed on unwrapped: findUnitObject already puts "get unit <name>: " in front, and a second
  // prefix would repeat the name.
  if (!path) co_return path.error();
  auto props = co_await GetAllProperties(conn, kDest, *path, kUnitIface);
  if (!props) co_return Error::wrap("get properties of " + name, props.error());
  co_return FoundUnit{std::move(*path), unitFacts(*props)};
}

// Both arguments are taken by value, so the coroutine's frame owns a share of the connection
// across each suspension, whatever happens to the client's own pointer meanwhile. The Unit read
// comes first because it also yields the object path that the Service read needs.
asio::awaitable<Result<ServiceDetails>> serviceDetails(std::shared_ptr<Connection> conn,
                                                       std::string name) {
  auto unit = co_await readUnit(*conn, name);
  if (!unit) co_return unit.error();
  auto props = co_await GetAllProperties(*conn, kDest, unit->path, kServiceIface);
  if (!props) co_return Error::wrap("get service properties of " + name, props.error());
  ServiceDetails d{.Name = name,
                   .Unit = std::move(unit->facts),
                   .Outcome = serviceOutcome(*props),
                   .MemoryCurrent = std::nullopt};
  // kUnset is also the fallback here, so a missing property and systemd's "not set" both leave the
  // optional empty. A real 0 is kept as 0, and 4096 is stored as 4096.
  if (auto mem = props->u64("MemoryCurrent", kUnset); mem != kUnset) d.MemoryCurrent = mem;
  co_return d;
}

asio::awaitable<Result<TimerDetails>> timerDetails(std::shared_ptr<Connection> conn,
                                                   std::string name) {
  auto unit = co_await readUnit(*conn, name);
  if (!unit) co_return unit.error();
  auto props = co_await GetAllProperties(*conn, kDest, unit->path, kTimerIface);
  // As in the timer list, the timer's own part is best effort: a unit of
  // another type has none, and keeps its unit facts.
  if (!props) {
    TimerDetails d;
    d.Name = name;
    d.Unit = std::move(unit->facts);
    d.hasTimer = false;
    co_return d;
  }
  TimerDetails d{.Name = name,
                 .Unit = std::move(unit->facts),
                 .Result = props->text("Result"),
                 .NextElapseUSecRealtime = props->u64("NextElapseUSecRealtime"),
                 .LastTriggerUSec = props->u64("LastTriggerUSec"),
                 .TriggerUnit = props->text("Unit"),
                 .Trigger = {}};
  // How the started unit last ended is best effort: the timer's own facts stand.
  if (!d.TriggerUnit.empty()) {
    if (auto path = co_await findUnitObject(*conn, d.TriggerUnit)) {
      if (auto svc = co_await GetAllProperties(*conn, kDest, *path, kServiceIface))
        d.Trigger = serviceOutcome(*svc);
    }
  }
  co_return d;
}

}  // namespace

asio::awaitable<Result<ServiceDetails>> SystemdClient::GetServiceDetails(std::string name) {
  // Checked when the coroutine is awaited, not when it is called, since an awaitable starts
  // suspended.
  if (!conn_) co_return Error("client is closed");
  co_return co_await async::noThrowOnCancel(serviceDetails(conn_, std::move(name)));
}

asio::awaitable<Result<TimerDetails>> SystemdClient::GetTimerDetails(std::string name) {
  if (!conn_) co_return Error("client is closed");
  co_return co_await async::noThrowOnCancel(timerDetails(conn_, std::move(name)));
}

}  // namespace tarnwick::dbus
