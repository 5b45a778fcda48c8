// Client of the systemd manager over a private system bus connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace tarnwick::dbus {

class Connection;
class Properties;

struct UnitStatus {
  std::string Name;
  std::string ActiveState;
  std::string SubState;
  std::string LoadState;
};

struct TimerStatus {
  std::string Name;
  std::string ActiveState;
  std::string SubState;
  std::uint64_t NextElapseUSecRealtime = 0;
  std::uint64_t LastTriggerUSec = 0;
};

// What the details routes show of a unit: the Unit interface's facts, read in
// one call. Timestamps are microseconds since the epoch, 0 for never.
struct UnitFacts {
  std::string Description;
  std::string ActiveState;
  std::string SubState;
  std::string LoadState;
  std::string UnitFileState;  // enabled, disabled, static, masked, ...
  std::uint64_t ActiveEnterTimestamp = 0;
  std::uint64_t InactiveEnterTimestamp = 0;
  std::uint64_t StateChangeTimestamp = 0;
};

// How a service's main process last ended.
struct ServiceOutcome {
  std::string Result;               // success, exit-code, signal, ...
  std::int64_t ExecMainCode = 0;    // 1 exited, 2 killed, 3 dumped core
  std::int64_t ExecMainStatus = 0;  // the exit status, or the signal
  std::uint64_t NRestarts = 0;
};

// The facts and the outcome as the details read them from the GetAll of the
// Unit and of the Service interface.
UnitFacts unitFacts(const Properties& p);
ServiceOutcome serviceOutcome(const Properties& p);

struct ServiceDetails {
  std::string Name;
  UnitFacts Unit;
  ServiceOutcome Outcome;
  std::optional<std::uint64_t> MemoryCurrent;  // none when systemd does not account it
};

struct TimerDetails {
  std::string Name;
  UnitFacts Unit;
  std::string Result;  // the timer's own
  std::uint64_t NextElapseUSecRealtime = 0;
  std::uint64_t LastTriggerUSec = 0;
  // The unit the timer starts, and how it ended when it last ran.
  std::string TriggerUnit;
  ServiceOutcome Trigger;
  // false for a unit of another type (no timer properties): the numbers stay
  // 0, and it starts no unit.
  bool hasTimer = true;
};

enum class UnitAction { Start, Stop, Restart };

// The states of many units, in the order asked; an error where the unit's own
// GetUnitStatus or GetTimerStatus would fail.
struct UnitStates {
  std::vector<Result<UnitStatus>> services;
  std::vector<Result<TimerStatus>> timers;
};

// One request's connection to systemd. Calls are made one after the other from
// coroutines running on the executor the client was created on.
class SystemdClient {
 public:
  explicit SystemdClient(std::shared_ptr<Connection> conn);
  ~SystemdClient();
  SystemdClient(const SystemdClient&) = delete;
  SystemdClient& operator=(const SystemdClient&) = delete;

  // Closes the connection; further calls fail. Safe to call more than once.
  void Close();

  boost::asio::awaitable<Result<UnitStatus>> GetUnitStatus(std::string name);
  boost::asio::awaitable<Result<TimerStatus>> GetTimerStatus(std::string name);
  // One GetAll per interface of the unit (and of the service a timer starts).
  boost::asio::awaitable<Result<ServiceDetails>> GetServiceDetails(std::string name);
  boost::asio::awaitable<Result<TimerDetails>> GetTimerDetails(std::string name);

  // Every one as GetUnitStatus / GetTimerStatus gives it, in a few calls in
  // flight together: one ListUnitsByNames for all names it takes, then one
  // GetAll of the timer properties per timer. Names the batch cannot take,
  // and all of them when systemd refuses it, are read one by one.
  boost::asio::awaitable<UnitStates> GetStates(std::vector<std::string> services,
                                               std::vector<std::string> timers);

  // Each returns as soon as systemd has queued the job. Errors read
  // "StartUnit <name>: <reason>" (or StopUnit, RestartUnit).
  boost::asio::awaitable<Status> RunAction(UnitAction action, std::string name);
  boost::asio::awaitable<Status> StartUnit(std::string name);
  boost::asio::awaitable<Status> StopUnit(std::string name);
  boost::asio::awaitable<Status> RestartUnit(std::string name);

  // Runs the action and waits for systemd to remove its job, all by the
  // deadline: every call it makes on the connection, and the wait. The job's
  // result ("done", "failed", "canceled", "timeout", "dependency",
  // "skipped"), or the error of a call or of the wait.
  boost::asio::awaitable<Result<std::string>> RunActionToEnd(
      UnitAction action, std::string name, std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Connection> conn_;
};

// The unit's object: GetUnit, else LoadUnit; on failure "get unit <name>: "
// and GetUnit's error.
boost::asio::awaitable<Result<std::string>> findUnitObject(Connection& conn,
                                                           const std::string& name);

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the default socket) on
// the awaiting coroutine's executor; the client must be used on that executor.
// Waits for a bus slot, and to be connected, at most until the deadline ("bus
// busy" past it for the slot); the calls themselves have no time limit.
boost::asio::awaitable<Result<std::unique_ptr<SystemdClient>>> NewSystemdClient(
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace tarnwick::dbus
