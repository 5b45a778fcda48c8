/*
 * Asks systemd's manager for the state of units and timers and has it start, stop or restart
 * units. Each request checks that the client still has its connection, then runs a coroutine that
 * holds its own reference to it, wrapped in noThrowOnCancel. Status reads first resolve the unit's
 * name to an object path and then fetch one property per bus call, so the values are not one
 * snapshot. Actions go straight to the manager by name.
 */
#include "dbus/systemd.hpp"

#include <vector>

#include "async/cancel.hpp"
#include "dbus/connection.hpp"
#include "util/errno.hpp"

namespace tarnwick::dbus {

namespace asio = boost::asio;

namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kTimerIface = "org.freedesktop.systemd1.Timer";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
// In this mode systemd lets the new job replace a conflicting one that is already queued, instead
// of refusing the request.
constexpr const char* kJobMode = "replace";

Error closedError() {
  return Error("client is closed");
}

Error appendError(int r) {
  return Error("append arguments: " + util::errnoText(-r));
}

// Calls a manager method that takes a unit name, and also a job mode when mode is not null. The
// arguments must match the method: GetUnit is sent "s", StartUnit "ss".
asio::awaitable<Result<Message>> callManager(Connection& conn, const char* member,
                                             const std::string& unit, const char* mode) {
  auto m = conn.newMethodCall(kDest, kManagerPath, kManagerIface, member);
  if (!m.ok()) co_return m.error();
  int r = mode ? sd_bus_message_append(m->get(), "ss", unit.c_str(), mode)
               : sd_bus_message_append(m->get(), "s", unit.c_str());
  if (r < 0) co_return appendError(r);
  co_return co_await conn.Call(std::move(*m));
}

// The unit's object: GetUnit, else LoadUnit; on failure GetUnit's error.
asio::awaitable<Result<std::string>> findUnit(Connection& conn, const std::string& name) {
  // Kept while LoadUnit is tried, so that a failure of both reports the first cause; LoadUnit's
  // own error is dropped.
  Error getUnitError;
  auto reply = co_await callManager(conn, "GetUnit", name, nullptr);
  if (reply.ok()) {
    auto path = replyObjectPath(*reply);
    if (path.ok()) co_return path;
    getUnitError = path.error();
  } else {
    getUnitError = reply.error();
  }
  // GetUnit knows only units that systemd has in memory; LoadUnit also loads one from disk, such
  // as an inactive unit that was unloaded.
  auto loaded = co_await callManager(conn, "LoadUnit", name, nullptr);
  if (loaded.ok()) {
    auto path = replyObjectPath(*loaded);
    if (path.ok()) co_return path;
  }
  co_return Error::wrap("get unit " + name, getUnitError);
}

// The variant of a Properties.Get reply, entered; the reply stays positioned
// inside it. Returns the variant's contents signature.
asio::awaitable<Result<std::pair<Message, std::string>>> getProperty(Connection& conn,
                                                                     const std::string& path,
                                                                     const char* iface,
                                                                     const char* prop) {
  auto m = conn.newMethodCall(kDest, path.c_str(), kPropsIface, "Get");
  if (!m.ok()) co_return m.error();
  int r = sd_bus_message_append(m->get(), "ss", iface, prop);
  if (r < 0) co_return appendError(r);
  auto reply = co_await conn.Call(std::move(*m));
  if (!reply.ok()) co_return reply.error();
  std::string sig = reply->signature();
  if (sig != "v") co_return Error("unexpected reply signature \"" + sig + "\", want \"v\"");
  // Reading starts from the beginning of the whole message, and the variant's contents type is
  // peeked first because entering the variant needs that signature.
  r = sd_bus_message_rewind(reply->get(), 1);
  char type = 0;
  const char* contents = nullptr;
  if (r >= 0) r = sd_bus_message_peek_type(reply->get(), &type, &contents);
  if (r >= 0) r = sd_bus_message_enter_container(reply->get(), 'v', contents);
  if (r < 0) co_return Error("read reply: " + util::errnoText(-r));
  co_return std::pair<Message, std::string>(std::move(*reply), contents ? contents : "");
}

// A text property; a value of another type reads as empty text.
asio::awaitable<Result<std::string>> getString(Connection& conn, const std::string& path,
                                               const char* iface, const char* prop) {
  auto v = co_await getProperty(conn, path, iface, prop);
  if (!v.ok()) co_return v.error();
  if (v->second != "s") co_return std::string();
  const char* s = nullptr;
  int r = sd_bus_message_read_basic(v->first.get(), 's', &s);
  if (r < 0) co_return Error("read reply: " + util::errnoText(-r));
  co_return std::string(s ? s : "");
}

// A "t" property; a value of another type reads as 0.
asio::awaitable<Result<std::uint64_t>> getUint64(Connection& conn, const std::string& path,
                                                 const char* iface, const char* prop) {
  auto v = co_await getProperty(conn, path, iface, prop);
  if (!v.ok()) co_return v.error();
  if (v->second != "t") co_return std::uint64_t{0};
  std::uint64_t value = 0;
  int r = sd_bus_message_read_basic(v->first.get(), 't', &value);
  if (r < 0) co_return Error("read reply: " + util::errnoText(-r));
  co_return value;
}

// One property to read and the string that receives it. The string is not owned: it must stay
// valid until readUnitText ends.
struct TextField {
  const char* prop;
  std::string* into;
};

// Finds the unit's object and reads its text properties in order; the first
// failure ends it. Yields the object's path for further reads.
asio::awaitable<Result<std::string>> readUnitText(Connection& conn, const std::string& name,
                                                  std::vector<TextField> fields) {
  auto path = co_await findUnit(conn, name);
  if (!path.ok()) co_return path.error();
  // One round trip per field, so the targets before a failed one are already filled; the callers
  // then drop the whole status and return the error.
  for (auto& f : fields) {
    auto v = co_await getString(conn, *path, kUnitIface, f.prop);
    if (!v.ok()) co_return Error::wrap(std::string("get ") + f.prop + " for " + name, v.error());
    *f.into = std::move(*v);
  }
  co_return path;
}

asio::awaitable<Result<UnitStatus>> getUnitStatus(std::shared_ptr<Connection> conn,
                                                  std::string name) {
  UnitStatus st;
  st.Name = name;
  // The pointers lead into st, which lives in this coroutine's frame and so stays put while
  // readUnitText is awaited here.
  std::vector<TextField> fields{
      {"ActiveState", &st.ActiveState}, {"SubState", &st.SubState}, {"LoadState", &st.LoadState}};
  auto path = co_await readUnitText(*conn, name, std::move(fields));
  if (!path.ok()) co_return path.error();
  co_return st;
}

asio::awaitable<Result<TimerStatus>> getTimerStatus(std::shared_ptr<Connection> conn,
                                                    std::string name) {
  TimerStatus st;
  st.Name = name;
  std::vector<TextField> fields{{"ActiveState", &st.ActiveState}, {"SubState", &st.SubState}};
  auto path = co_await readUnitText(*conn, name, std::move(fields));
  if (!path.ok()) co_return path.error();
  // The timer numbers are best effort: a failed read leaves 0.
  if (auto v = co_await getUint64(*conn, *path, kTimerIface, "NextElapseUSecRealtime"); v.ok())
    st.NextElapseUSecRealtime = *v;
  // Read even when the first number failed, as the two do not depend on each other.
  if (auto v = co_await getUint64(*conn, *path, kTimerIface, "LastTriggerUSec"); v.ok())
    st.LastTriggerUSec = *v;
  co_return st;
}

const char* managerMethod(UnitAction action) {
  switch (action) {
    case UnitAction::Start:
      return "StartUnit";
    case UnitAction::Stop:
      return "StopUnit";
    case UnitAction::Restart:
      return "RestartUnit";
  }
  return "";
}

// Success means that systemd accepted the request and answered with the path of a queued job, not
// that the job has finished or the unit has reached its new state. That path is checked but not
// returned.
asio::awaitable<Status> doUnitAction(std::shared_ptr<Connection> conn, UnitAction action,
                                     std::string name) {
  const std::string method = managerMethod(action);
  // Puts the operation into the error's context, for example "RestartUnit cups.service".
  auto fail = [&](Error e) { return Error::wrap(method + " " + name, std::move(e)); };
  auto reply = co_await callManager(*conn, method.c_str(), name, kJobMode);
  if (!reply.ok()) co_return fail(reply.error());
  auto job = replyObjectPath(*reply);
  if (!job.ok()) co_return fail(job.error());
  co_return Status();
}

}  // namespace

SystemdClient::SystemdClient(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

SystemdClient::~SystemdClient() {
  Close();
}

// Can be called twice, as happens when the destructor follows an explicit Close: the reset pointer
// makes the second call do nothing, and later requests get the "client is closed" error.
void SystemdClient::Close() {
  if (conn_) conn_->Close();
  conn_.reset();
}

asio::awaitable<Result<UnitStatus>> SystemdClient::GetUnitStatus(std::string name) {
  if (!conn_) co_return closedError();
  // The copy of conn_ keeps the Connection object alive if the client is closed or destroyed
  // during the wait.
  co_return co_await async::noThrowOnCancel(getUnitStatus(conn_, std::move(name)));
}

asio::awaitable<Result<TimerStatus>> SystemdClient::GetTimerStatus(std::string name) {
  if (!conn_) co_return closedError();
  co_return co_await async::noThrowOnCancel(getTimerStatus(conn_, std::move(name)));
}

// Not a coroutine itself: it hands back RunAction's awaitable, whose body, with its check of
// conn_, runs only when awaited, so the client must still exist then.
asio::awaitable<Status> SystemdClient::StartUnit(std::string name) {
  return RunAction(UnitAction::Start, std::move(name));
}

asio::awaitable<Status> SystemdClient::StopUnit(std::string name) {
  return RunAction(UnitAction::Stop, std::move(name));
}

asio::awaitable<Status> SystemdClient::RestartUnit(std::string name) {
  return RunAction(UnitAction::Restart, std::move(name));
}

asio::awaitable<Status> SystemdClient::RunAction(UnitAction action, std::string name) {
  if (!conn_) co_return closedError();
  co_return co_await async::noThrowOnCancel(doUnitAction(conn_, action, std::move(name)));
}

asio::awaitable<Result<std::unique_ptr<SystemdClient>>> NewSystemdClient() {
  auto conn = co_await Connection::OpenSystem();
  if (!conn.ok()) co_return conn.error();
  co_return std::make_unique<SystemdClient>(std::move(*conn));
}

}  // namespace tarnwick::dbus
