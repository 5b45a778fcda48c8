// Client of the systemd manager over a private system bus connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "systemd/actions.hpp"
#include "util/error.hpp"

namespace tarnwick::dbus {
class Connection;
class Properties;
}  // namespace tarnwick::dbus

namespace tarnwick::systemd {

struct UnitStatus {
  std::string name;
  std::string activeState;
  std::string subState;
  std::string loadState;
};

struct TimerStatus {
  std::string name;
  std::string activeState;
  std::string subState;
  std::uint64_t nextElapseUSecRealtime = 0;
  std::uint64_t lastTriggerUSec = 0;
};

// What the details routes show of a unit: the Unit interface's facts, read in
// one call. Timestamps are microseconds since the epoch, 0 for never.
struct UnitFacts {
  std::string description;
  std::string activeState;
  std::string subState;
  std::string loadState;
  std::string unitFileState;  // enabled, disabled, static, masked, ...
  std::uint64_t activeEnterTimestamp = 0;
  std::uint64_t inactiveEnterTimestamp = 0;
  std::uint64_t stateChangeTimestamp = 0;
};

// How a service's main process last ended.
struct ServiceOutcome {
  std::string result;               // success, exit-code, signal, ...
  std::int64_t execMainCode = 0;    // 1 exited, 2 killed, 3 dumped core
  std::int64_t execMainStatus = 0;  // the exit status, or the signal
  std::uint64_t nRestarts = 0;
};

// The facts and the outcome as the details read them from the GetAll of the
// Unit and of the Service interface.
UnitFacts unitFacts(const dbus::Properties& p);
ServiceOutcome serviceOutcome(const dbus::Properties& p);

struct ServiceDetails {
  std::string name;
  UnitFacts unit;
  ServiceOutcome outcome;
  std::optional<std::uint64_t> memoryCurrent;  // none when systemd does not account it
};

struct TimerDetails {
  std::string name;
  UnitFacts unit;
  std::string result;  // the timer's own
  std::uint64_t nextElapseUSecRealtime = 0;
  std::uint64_t lastTriggerUSec = 0;
  // The unit the timer starts, and how it ended when it last ran.
  std::string triggerUnit;
  ServiceOutcome trigger;
  // false for a unit of another type (no timer properties): the numbers stay
  // 0, and it starts no unit.
  bool hasTimer = true;
};

// The states of many units, in the order asked; an error where the unit's own
// getUnitStatus or getTimerStatus would fail.
struct UnitStates {
  std::vector<Result<UnitStatus>> services;
  std::vector<Result<TimerStatus>> timers;
};

// One request's connection to systemd. Calls are made one after the other from
// coroutines running on the executor the client was created on.
class Client {
 public:
  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the default socket) on
  // the awaiting coroutine's executor; the client must be used on that executor.
  // Waits for a bus slot, and to be connected, at most until the deadline ("bus
  // busy" past it for the slot); the calls themselves have no time limit.
  static boost::asio::awaitable<Result<std::unique_ptr<Client>>> connect(
      std::chrono::steady_clock::time_point deadline =
          std::chrono::steady_clock::time_point::max());

  explicit Client(std::shared_ptr<dbus::Connection> conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the connection; further calls fail. Safe to call more than once.
  void close();

  boost::asio::awaitable<Result<UnitStatus>> getUnitStatus(std::string name);
  boost::asio::awaitable<Result<TimerStatus>> getTimerStatus(std::string name);
  // One GetAll per interface of the unit (and of the service a timer starts).
  boost::asio::awaitable<Result<ServiceDetails>> getServiceDetails(std::string name);
  boost::asio::awaitable<Result<TimerDetails>> getTimerDetails(std::string name);

  // Every one as getUnitStatus / getTimerStatus gives it, in a few calls in
  // flight together: one ListUnitsByNames for all names it takes, then one
  // GetAll of the timer properties per timer. Names the batch cannot take,
  // and all of them when systemd refuses it, are read one by one.
  boost::asio::awaitable<UnitStates> getStates(std::vector<std::string> services,
                                               std::vector<std::string> timers);

  // Each returns as soon as systemd has queued the job. Errors read
  // "StartUnit <name>: <reason>" (or StopUnit, RestartUnit).
  boost::asio::awaitable<Status> runAction(UnitAction action, std::string name);
  boost::asio::awaitable<Status> startUnit(std::string name);
  boost::asio::awaitable<Status> stopUnit(std::string name);
  boost::asio::awaitable<Status> restartUnit(std::string name);

  // Runs the action and waits for systemd to remove its job, all by the
  // deadline: every call it makes on the connection, and the wait. The job's
  // result ("done", "failed", "canceled", "timeout", "dependency",
  // "skipped"), or the error of a call or of the wait.
  boost::asio::awaitable<Result<std::string>> runActionToEnd(
      UnitAction action, std::string name, std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<dbus::Connection> conn_;
};

// The unit's object: GetUnit, else LoadUnit; on failure "get unit <name>: "
// and GetUnit's error.
boost::asio::awaitable<Result<std::string>> findUnitObject(dbus::Connection& conn,
                                                           const std::string& name);

}  // namespace tarnwick::systemd
