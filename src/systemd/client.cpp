/*
 * Reads unit states from systemd's manager and queues start, stop and restart jobs, all as
 * coroutines over one D-Bus connection. Client::connect opens that connection; each Client method
 * then checks that it is still held and passes a shared pointer to it to a file-local coroutine
 * that does the work. Status reads go through a unit's object path and its properties, or through
 * one batch call when many units are asked for. An action either returns once its job is queued
 * or, in runActionToEnd, waits for the signal that the job was removed. Failures travel as Result
 * or Status values with the call and unit named in the text.
 */
#include "systemd/client.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancel.hpp"
#include "dbus/connection.hpp"
#include "dbus/properties.hpp"
#include "systemd/names.hpp"
#include "util/errno.hpp"

namespace tarnwick::systemd {

namespace asio = boost::asio;

namespace {

constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
// In this mode systemd lets the new job replace a conflicting one that is still pending, instead
// of refusing the request.
constexpr const char* kJobMode = "replace";

Error closedError() {
  return Error("client is closed");
}

// A null `mode` sends the name alone, as GetUnit and LoadUnit take it; the job methods take the
// name and a job mode. The arguments must match the method's signature, or the manager rejects the
// call.
asio::awaitable<Result<dbus::Message>> callManager(dbus::Connection& conn, const char* member,
                                                   const std::string& unit, const char* mode) {
  auto m = conn.newMethodCall(kDest, kManagerPath, kManagerIface, member);
  if (!m.ok()) co_return m.error();
  int r = mode ? sd_bus_message_append(m->get(), "ss", unit.c_str(), mode)
               : sd_bus_message_append(m->get(), "s", unit.c_str());
  if (r < 0) co_return dbus::appendError(r);
  co_return co_await conn.call(std::move(*m));
}

// systemd reads an empty unit name as "the caller's own unit": asked for it,
// it would answer with Tarnwick's own unit (and a systemd outside the
// caller's PID namespace has been seen to crash). Such a name is never sent.
Error emptyNameError() {
  return Error::fromBus("an empty unit name is not valid", "org.freedesktop.DBus.Error.InvalidArgs",
                        Error::Kind::Invalid);
}

// The variant of a Properties.Get reply, entered; the reply stays positioned
// inside it. Returns the variant's contents signature.
asio::awaitable<Result<std::pair<dbus::Message, std::string>>> getProperty(dbus::Connection& conn,
                                                                           const std::string& path,
                                                                           const char* iface,
                                                                           const char* prop) {
  auto m = conn.newMethodCall(kDest, path.c_str(), kPropsIface, "Get");
  if (!m.ok()) co_return m.error();
  int r = sd_bus_message_append(m->get(), "ss", iface, prop);
  if (r < 0) co_return dbus::appendError(r);
  auto reply = co_await conn.call(std::move(*m));
  if (!reply.ok()) co_return reply.error();
  std::string sig = reply->signature();
  if (sig != "v") co_return Error("unexpected reply signature \"" + sig + "\", want \"v\"");
  // Entering a variant needs the signature of its contents, so the peek has to come first. It
  // yields "s" for ActiveState and "t" for LastTriggerUSec, which getString and getUint64 compare
  // before they read a value of that type.
  r = sd_bus_message_rewind(reply->get(), 1);
  char type = 0;
  const char* contents = nullptr;
  if (r >= 0) r = sd_bus_message_peek_type(reply->get(), &type, &contents);
  if (r >= 0) r = sd_bus_message_enter_container(reply->get(), 'v', contents);
  if (r < 0) co_return Error("read reply: " + util::errnoText(-r));
  co_return std::pair<dbus::Message, std::string>(std::move(*reply), contents ? contents : "");
}

// A text property; a value of another type reads as empty text.
asio::awaitable<Result<std::string>> getString(dbus::Connection& conn, const std::string& path,
                                               const char* iface, const char* prop) {
  auto v = co_await getProperty(conn, path, iface, prop);
  if (!v.ok()) co_return v.error();
  if (v->second != "s") co_return std::string();
  const char* s = nullptr;
  int r = sd_bus_message_read_basic(v->first.get(), 's', &s);
  if (r < 0) co_return Error("read reply: " + util::errnoText(-r));
  // `s` points into the reply held by `v`, so the text is copied before the reply goes away with
  // this coroutine.
  co_return std::string(s ? s : "");
}

// A "t" property; a value of another type reads as 0.
asio::awaitable<Result<std::uint64_t>> getUint64(dbus::Connection& conn, const std::string& path,
                                                 const char* iface, const char* prop) {
  auto v = co_await getProperty(conn, path, iface, prop);
  if (!v.ok()) co_return v.error();
  if (v->second != "t") co_return std::uint64_t{0};
  std::uint64_t value = 0;
  int r = sd_bus_message_read_basic(v->first.get(), 't', &value);
  if (r < 0) co_return Error("read reply: " + util::errnoText(-r));
  co_return value;
}

// A property to read and where its text goes. `into` is a plain pointer: the target must stay in
// place until readUnitText has finished, which holds for the callers here because they await it
// with the status in their own frame.
struct TextField {
  const char* prop;
  std::string* into;
};

// Finds the unit's object and reads its text properties in order; the first
// failure ends it. Yields the object's path for further reads.
asio::awaitable<Result<std::string>> readUnitText(dbus::Connection& conn, const std::string& name,
                                                  std::vector<TextField> fields) {
  auto path = co_await findUnitObject(conn, name);
  if (!path.ok()) co_return path.error();
  // One call per property, so the values are not a single snapshot: a unit that changes state
  // between two reads can show the old ActiveState with the new SubState. On a failure the fields
  // already filled stay filled, and the callers drop the whole status.
  for (auto& f : fields) {
    auto v = co_await getString(conn, *path, kUnitIface, f.prop);
    if (!v.ok()) co_return Error::wrap(std::string("get ") + f.prop + " for " + name, v.error());
    *f.into = std::move(*v);
  }
  co_return path;
}

// Takes its own share of the connection and its own copy of the name, since a coroutine's
// reference parameters would dangle if the caller's objects went away while it is suspended.
asio::awaitable<Result<UnitStatus>> readUnitStatus(std::shared_ptr<dbus::Connection> conn,
                                                   std::string name) {
  UnitStatus st;
  st.name = name;
  std::vector<TextField> fields{
      {"ActiveState", &st.activeState}, {"SubState", &st.subState}, {"LoadState", &st.loadState}};
  auto path = co_await readUnitText(*conn, name, std::move(fields));
  if (!path.ok()) co_return path.error();
  co_return st;
}

asio::awaitable<Result<TimerStatus>> readTimerStatus(std::shared_ptr<dbus::Connection> conn,
                                                     std::string name) {
  TimerStatus st;
  st.name = name;
  std::vector<TextField> fields{{"ActiveState", &st.activeState}, {"SubState", &st.subState}};
  auto path = co_await readUnitText(*conn, name, std::move(fields));
  if (!path.ok()) co_return path.error();
  // The timer numbers are best effort: a failed read leaves 0.
  if (auto v = co_await getUint64(*conn, *path, kTimerIface, "NextElapseUSecRealtime"); v.ok())
    st.nextElapseUSecRealtime = *v;
  if (auto v = co_await getUint64(*conn, *path, kTimerIface, "LastTriggerUSec"); v.ok())
    st.lastTriggerUSec = *v;
  co_return st;
}

// Names a batch call can take without systemd refusing the whole batch: a
// plain or instance name ("a.service", "a@b.service") of a known unit type.
// Only a routing choice: systemd's own answer still decides, and the rest are
// read one by one, which gives each its usual result.
bool batchable(std::string_view name) {
  static constexpr std::string_view kTypes[] = {"service", "socket",    "target", "device",
                                                "mount",   "automount", "swap",   "timer",
                                                "path",    "slice",     "scope"};
  if (name.empty() || name.size() >= 256) return false;
  // The last dot separates the type, so "a.b.service" has the type "service" and the dots before
  // it belong to the name.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view type = name.substr(dot + 1);
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) return false;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i < dot; ++i) {
    char c = name[i];
    if (c == '@' && at == std::string_view::npos) {
      at = i;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '-' || c == '_' || c == '.' || c == '\\';
    if (!ok) return false;
  }
  if (at == 0) return false;
  return at == std::string_view::npos || at + 1 < dot;  // no template ("a@.service")
}

// The parts of one ListUnitsByNames entry that are used later, copied into strings because the
// originals live inside the reply, which is gone once listUnits returns.
struct Listed {
  std::string load, active, sub, path;
};

// ListUnitsByNames: systemd loads each name as LoadUnit does and answers one
// entry per name, in order.
asio::awaitable<Result<std::vector<Listed>>> listUnits(dbus::Connection& conn,
                                                       const std::vector<std::string>& names) {
  auto m = conn.newMethodCall(kDest, kManagerPath, kManagerIface, "ListUnitsByNames");
  if (!m.ok()) co_return m.error();
  // sd-bus wants an array of pointers closed by a null one. The pointers borrow from `names`; the
  // cast only satisfies the parameter type, as the append copies the strings into the message.
  std::vector<char*> strv;
  for (const auto& n : names) strv.push_back(const_cast<char*>(n.c_str()));
  strv.push_back(nullptr);
  int r = sd_bus_message_append_strv(m->get(), strv.data());
  if (r < 0) co_return dbus::appendError(r);
  auto reply = co_await conn.call(std::move(*m));
  if (!reply.ok()) co_return reply.error();
  std::string sig = reply->signature();
  if (sig != "a(ssssssouso)")
    co_return Error("unexpected reply signature \"" + sig + "\", want \"a(ssssssouso)\"");
  sd_bus_message* msg = reply->get();
  r = sd_bus_message_rewind(msg, 1);
  if (r >= 0) r = sd_bus_message_enter_container(msg, 'a', "(ssssssouso)");
  std::vector<Listed> out;
  // A read gives a positive number for an entry, 0 at the end of the array and a negative errno on
  // failure. The 0 leaves through the break, so after the loop only a negative `r` means an error.
  while (r >= 0) {
    const char *name, *desc, *load, *active, *sub, *following, *path, *jobType, *jobPath;
    std::uint32_t jobId = 0;
    r = sd_bus_message_read(msg, "(ssssssouso)", &name, &desc, &load, &active, &sub, &following,
                            &path, &jobId, &jobType, &jobPath);
    if (r <= 0) break;
    out.push_back({load, active, sub, path});
  }
  if (r < 0) co_return Error("read reply: " + util::errnoText(-r));
  // readStates pairs entries with names by position alone. With one entry too few, the units after
  // the gap would be given their neighbours' states, so a different count fails the whole batch.
  if (out.size() != names.size())
    co_return Error("ListUnitsByNames answered " + std::to_string(out.size()) + " units for " +
                    std::to_string(names.size()) + " names");
  co_return out;
}

struct TimerNumbers {
  std::uint64_t next = 0, last = 0;
};

// The timer's two numbers with one GetAll; what cannot be read stays 0, as
// with the separate reads.
asio::awaitable<TimerNumbers> timerNumbers(std::shared_ptr<dbus::Connection> conn,
                                           std::string path) {
  // One round trip for both numbers instead of two. A failed call is not passed on, because the
  // timer's state is already known from the batch and is worth showing without them.
  auto props = co_await dbus::getAllProperties(*conn, kDest, path, kTimerIface);
  if (!props) co_return TimerNumbers{};
  co_return TimerNumbers{props->u64("NextElapseUSecRealtime"), props->u64("LastTriggerUSec")};
}

// Builds one result per requested name, in the order asked, whichever way each unit was read. A
// unit that fails on its own puts its error in its own place and does not disturb the others.
asio::awaitable<UnitStates> readStates(std::shared_ptr<dbus::Connection> conn,
                                       std::vector<std::string> services,
                                       std::vector<std::string> timers) {
  // One batch for every name it can take; where it is refused, every unit is
  // read on its own.
  std::vector<std::string> batch;
  // Services go in first and timers second, each in request order. The two loops below take the
  // entries of `listed` in this same order, so neither the order nor the batchable() test may
  // change in one place only.
  for (const auto* names : {&services, &timers})
    for (const auto& n : *names)
      if (batchable(n)) batch.push_back(n);
  std::vector<Listed> listed;
  if (!batch.empty()) {
    auto r = co_await listUnits(*conn, batch);
    // The batch's error is not reported: `listed` stays empty, `batched` becomes false and every
    // name takes the single read, which finds its own result or error.
    if (r.ok()) listed = std::move(*r);
  }
  const bool batched = !listed.empty();
  std::size_t next = 0;  // the next entry of `listed`

  UnitStates out;
  for (const auto& name : services) {
    if (batched && batchable(name)) {
      // `next` moves only for names that went into the batch. With services "a.service" and
      // "b@.service" and the timer "c.timer", the batch holds two names: listed[0] goes to
      // a.service, b@.service is read on its own, and listed[1] goes to c.timer.
      const Listed& l = listed[next++];
      out.services.emplace_back(UnitStatus{name, l.active, l.sub, l.load});
    } else {
      out.services.push_back(co_await readUnitStatus(conn, name));
    }
  }

  // The timers' numbers, all asked for at once.
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, timerNumbers(conn, {}), asio::deferred));
  // Deferred operations do not start when they are made; they run together once the group below is
  // awaited. The group takes a range of a single type, hence the alias.
  std::vector<Op> ops;
  // The position in out.timers that each operation belongs to, as timers read on their own have no
  // operation. If the second of three timers is one of those, `slots` is {0, 2}, and the result
  // numbers[1] goes to out.timers[2].
  std::vector<std::size_t> slots;
  for (const auto& name : timers) {
    if (batched && batchable(name)) {
      const Listed& l = listed[next++];
      TimerStatus st;
      st.name = name;
      st.activeState = l.active;
      st.subState = l.sub;
      slots.push_back(out.timers.size());
      ops.push_back(asio::co_spawn(ex, timerNumbers(conn, l.path), asio::deferred));
      out.timers.emplace_back(std::move(st));
    } else {
      out.timers.push_back(co_await readTimerStatus(conn, name));
    }
  }
  if (!ops.empty()) {
    auto [order, errors, numbers] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // An exception in one operation leaves that timer's numbers as they were and keeps its
      // state; the other timers are still filled in.
      if (errors[i]) continue;
      // The dereference relies on `slots` naming only entries that were stored as a TimerStatus
      // above, never one that may hold an error.
      auto& st = *out.timers[slots[i]];
      st.nextElapseUSecRealtime = numbers[i].next;
      st.lastTriggerUSec = numbers[i].last;
    }
  }
  co_return out;
}

// Success means that systemd accepted the job, not that the unit has started or stopped. The job's
// path is read only to confirm that the reply names a job; actionToEnd is the variant that waits
// for the end.
asio::awaitable<Status> doUnitAction(std::shared_ptr<dbus::Connection> conn, UnitAction action,
                                     std::string name) {
  const std::string method = namesOf(action).method;
  auto fail = [&](Error e) { return Error::wrap(method + " " + name, std::move(e)); };
  if (name.empty()) co_return fail(emptyNameError());
  auto reply = co_await callManager(*conn, method.c_str(), name, kJobMode);
  if (!reply.ok()) co_return fail(reply.error());
  auto job = dbus::replyObjectPath(*reply);
  if (!job.ok()) co_return fail(job.error());
  co_return Status();
}

// JobRemoved (id, job, unit, result) of the manager: the job's result when
// the signal is about `job`.
std::optional<std::string> removedJobResult(const dbus::Message& sig, const std::string& job) {
  if (sig.name() != std::string(kManagerIface) + ".JobRemoved") return std::nullopt;
  std::uint32_t id = 0;
  const char* path = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (sd_bus_message_rewind(sig.get(), 1) < 0 ||
      sd_bus_message_read(sig.get(), "uoss", &id, &path, &unit, &result) < 0)
    return std::nullopt;
  // The manager sends JobRemoved for the jobs of other units and clients too, so the object path
  // decides whether this is the awaited one.
  if (path == nullptr || job != path) return std::nullopt;
  return std::string(result ? result : "");
}

// Queues the action and waits until systemd removes its job, yielding the job's result word. A job
// that ended badly is still a value, such as "failed", and not an Error, so the caller has to
// compare it with "done". An Error means that the end was not seen or the job was never queued.
asio::awaitable<Result<std::string>> actionToEnd(std::shared_ptr<dbus::Connection> conn,
                                                 UnitAction action, std::string name,
                                                 std::chrono::steady_clock::time_point deadline) {
  const std::string method = namesOf(action).method;
  auto fail = [&](Error e) { return Error::wrap(method + " " + name, std::move(e)); };
  // systemd sends job signals only to subscribed clients; the match and the
  // queue exist before the call, so the job's end cannot be missed.
  const std::string rule = std::string("type='signal',sender='") + kDest + "',path='" +
                           kManagerPath + "',interface='" + kManagerIface + "',member='JobRemoved'";
  auto add = conn->newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "AddMatch");
  if (!add.ok()) co_return fail(add.error());
  if (int r = sd_bus_message_append(add->get(), "s", rule.c_str()); r < 0)
    co_return fail(dbus::appendError(r));
  if (auto added = co_await conn->call(std::move(*add)); !added.ok())
    co_return fail(Error::wrap("add match", added.error()));
  auto queue = conn->registerQueue();
  auto sub = conn->newMethodCall(kDest, kManagerPath, kManagerIface, "Subscribe");
  if (!sub.ok()) co_return fail(sub.error());
  if (auto subscribed = co_await conn->call(std::move(*sub)); !subscribed.ok())
    co_return fail(Error::wrap("subscribe", subscribed.error()));
  // A fast job can be removed before this coroutine gets to handle the reply. Its signal then
  // waits in `queue`, and the loop below finds it once the job's path is known.
  auto reply = co_await callManager(*conn, method.c_str(), name, kJobMode);
  if (!reply.ok()) co_return fail(reply.error());
  auto job = dbus::replyObjectPath(*reply);
  if (!job.ok()) co_return fail(job.error());
  // Signals about other jobs go round again. `deadline` is a fixed point in time, so however many
  // of them arrive, they do not lengthen the wait.
  for (;;) {
    auto w = co_await queue->next(deadline);
    switch (w.end) {
      case dbus::WaitEnd::Signal:
        if (auto result = removedJobResult(w.signal, *job)) co_return *result;
        continue;
      case dbus::WaitEnd::TimedOut:
        co_return fail(Error("job " + *job + " did not end in time"));
      case dbus::WaitEnd::Canceled:
        co_return Error(async::kCanceledText, Error::Kind::Canceled);
      case dbus::WaitEnd::Closed:
        co_return fail(Error("connection lost while waiting for job " + *job));
    }
  }
}

}  // namespace

asio::awaitable<Result<std::string>> findUnitObject(dbus::Connection& conn,
                                                    const std::string& name) {
  if (name.empty()) co_return Error::wrap("get unit " + name, emptyNameError());
  // Kept across the second attempt, because GetUnit's answer is the one reported if LoadUnit fails
  // too.
  Error getUnitError;
  auto reply = co_await callManager(conn, "GetUnit", name, nullptr);
  if (reply.ok()) {
    auto path = dbus::replyObjectPath(*reply);
    if (path.ok()) co_return path;
    getUnitError = path.error();
  } else {
    getUnitError = reply.error();
  }
  // GetUnit finds only units that systemd has in memory; LoadUnit loads the unit first, so an idle
  // unit that was unloaded can still be found. It is also tried when GetUnit's reply held no
  // readable path.
  auto loaded = co_await callManager(conn, "LoadUnit", name, nullptr);
  if (loaded.ok()) {
    auto path = dbus::replyObjectPath(*loaded);
    if (path.ok()) co_return path;
  }
  co_return Error::wrap("get unit " + name, getUnitError);
}

Client::Client(std::shared_ptr<dbus::Connection> conn) : conn_(std::move(conn)) {}

Client::~Client() {
  close();
}

// May be called more than once: the reset leaves conn_ null, which the destructor's call passes
// over and the other methods answer with closedError(). A coroutine under way holds its own share,
// so the connection object outlives the reset until that coroutine ends.
void Client::close() {
  if (conn_) conn_->close();
  conn_.reset();
}

asio::awaitable<Result<UnitStatus>> Client::getUnitStatus(std::string name) {
  if (!conn_) co_return closedError();
  co_return co_await async::noThrowOnCancel(readUnitStatus(conn_, std::move(name)));
}

asio::awaitable<Result<TimerStatus>> Client::getTimerStatus(std::string name) {
  if (!conn_) co_return closedError();
  co_return co_await async::noThrowOnCancel(readTimerStatus(conn_, std::move(name)));
}

asio::awaitable<UnitStates> Client::getStates(std::vector<std::string> services,
                                              std::vector<std::string> timers) {
  // A closed client still answers with one entry per name, so the caller can match results to
  // names by position as usual.
  if (!conn_) {
    UnitStates none;
    for (std::size_t i = 0; i < services.size(); ++i) none.services.emplace_back(closedError());
    for (std::size_t i = 0; i < timers.size(); ++i) none.timers.emplace_back(closedError());
    co_return none;
  }
  co_return co_await async::noThrowOnCancel(
      readStates(conn_, std::move(services), std::move(timers)));
}

// This and the next two are plain functions that hand back runAction's awaitable. Nothing runs
// until it is awaited, and conn_ is read only then, so the Client must still exist at that moment.
asio::awaitable<Status> Client::startUnit(std::string name) {
  return runAction(UnitAction::Start, std::move(name));
}

asio::awaitable<Status> Client::stopUnit(std::string name) {
  return runAction(UnitAction::Stop, std::move(name));
}

asio::awaitable<Status> Client::restartUnit(std::string name) {
  return runAction(UnitAction::Restart, std::move(name));
}

asio::awaitable<Status> Client::runAction(UnitAction action, std::string name) {
  if (!conn_) co_return closedError();
  co_return co_await async::noThrowOnCancel(doUnitAction(conn_, action, std::move(name)));
}

asio::awaitable<Result<std::string>> Client::runActionToEnd(
    UnitAction action, std::string name, std::chrono::steady_clock::time_point deadline) {
  if (!conn_) co_return closedError();
  // connect() left the connection without a time limit, so the limit is set here for the match,
  // subscribe and action calls; the wait for the signal gets the same deadline as an argument.
  conn_->setDeadline(deadline);
  co_return co_await async::noThrowOnCancel(actionToEnd(conn_, action, std::move(name), deadline));
}

asio::awaitable<Result<std::unique_ptr<Client>>> Client::connect(
    std::chrono::steady_clock::time_point deadline) {
  auto conn = co_await dbus::Connection::openSystem(dbus::BusPeer::Systemd, deadline);
  if (!conn.ok()) co_return conn.error();
  // The deadline bounds getting connected; systemd's calls keep no time limit
  // of their own (the server's write limit ends a request that waits too long).
  (*conn)->setDeadline(std::chrono::steady_clock::time_point::max());
  co_return std::make_unique<Client>(std::move(*conn));
}

}  // namespace tarnwick::systemd
