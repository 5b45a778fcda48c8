/*
 * Subscribes to a PackageKit transaction's signals, waits for them and decodes them. subscribe
 * adds match rules on the bus and registers a queue; nextOnPath takes from such a queue the next
 * signal of one transaction, or the reason the wait ended, which waitEnded words as an error. The
 * decoders share the read position inside the message, so they rewind before reading and can be
 * run on one signal in any order.
 */
#include "packagekit/transaction.hpp"

#include <string_view>

#include "async/cancel.hpp"
#include "packagekit/enums.hpp"

namespace tarnwick::packagekit {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kBusDest = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusIface = "org.freedesktop.DBus";

std::string matchRule(const std::string& path) {
  return "type='signal',path='" + path + "',interface='" + kTransactionIface + "'";
}

// Fire and forget: its result is of no interest, and it must go out even when
// the operation was canceled.
void removeMatch(dbus::Connection& conn, const std::string& rule) {
  auto m = conn.newMethodCall(kBusDest, kBusPath, kBusIface, "RemoveMatch");
  if (!m.ok()) return;
  if (sd_bus_message_append(m->get(), "s", rule.c_str()) < 0) return;
  (void)conn.send(std::move(*m));
}

// The transaction's signals, and PackageKit's name losing its owner.
std::vector<std::string> watchRules(const std::string& path) {
  return {matchRule(path), ownerRule()};
}

// The transaction's Status and Percentage.
std::string statusRule(const std::string& path) {
  // Property changes are sent on the standard Properties interface, so matchRule, which asks for
  // the transaction's own interface, does not cover them.
  return "type='signal',path='" + path +
         "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
}

}  // namespace

bool packageKitLeft(const dbus::Message& sig) {
  if (sig.name() != "org.freedesktop.DBus.NameOwnerChanged") return false;
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_rewind(sig.get(), 1) < 0 ||
      sd_bus_message_read(sig.get(), "sss", &name, &oldOwner, &newOwner) < 0)
    return false;
  // An empty new owner means the name was given up. When PackageKit appears or changes hands the
  // new owner is not empty, and the answer is false.
  return name && std::string_view(name) == kPackageKitDest && newOwner && *newOwner == '\0';
}

std::string ownerRule() {
  // arg0 limits the rule to PackageKit's name; without it the bus would send the owner changes of
  // all names.
  return std::string("type='signal',sender='") + kBusDest + "',path='" + kBusPath +
         "',interface='" + kBusIface + "',member='NameOwnerChanged',arg0='" + kPackageKitDest + "'";
}

// Waits for the bus's reply, unlike removeMatch, so subscribe knows that a rule was accepted
// before it goes on.
asio::awaitable<Result<dbus::Message>> callBus(dbus::Connection& conn, const char* member,
                                               const std::string& rule) {
  auto m = conn.newMethodCall(kBusDest, kBusPath, kBusIface, member);
  if (!m.ok()) co_return m.error();
  int r = sd_bus_message_append(m->get(), "s", rule.c_str());
  if (r < 0) co_return dbus::appendError(r);
  co_return co_await conn.call(std::move(*m));
}

// nullopt means that no second argument could be reached; one that is there but is not a string
// gives an empty text. The first argument is skipped whatever its type.
std::optional<std::string> secondText(const dbus::Message& sig) {
  sd_bus_message* m = sig.get();
  if (sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_skip(m, nullptr) < 0) return std::nullopt;
  char type = 0;
  if (sd_bus_message_peek_type(m, &type, nullptr) <= 0) return std::nullopt;
  const char* s = nullptr;
  if (type != 's' || sd_bus_message_read_basic(m, 's', &s) < 0) return std::string();
  return std::string(s ? s : "");
}

Error packageKitError(const dbus::Message& sig) {
  auto details = secondText(sig);
  std::string text = details ? "PackageKit error: " + *details : "PackageKit error (unknown)";
  std::uint32_t code = 0;
  // secondText has moved past the code, hence the rewind. If the code cannot be read, the error
  // carries the text alone.
  if (sd_bus_message_rewind(sig.get(), 1) < 0 ||
      sd_bus_message_read_basic(sig.get(), 'u', &code) <= 0)
    return Error(std::move(text));
  // polkit's refusal is PackageKit's error "not-authorized".
  const auto kind = code == kErrorNotAuthorized ? Error::Kind::Refused : Error::Kind::Failed;
  return Error::withCode(std::move(text), code, kind);
}

// Only the number is required: a missing or non-string ID comes back as an empty string. The
// number is read before secondText rewinds the message.
std::optional<std::pair<std::uint32_t, std::string>> packageOf(const dbus::Message& sig) {
  std::uint32_t info = 0;
  if (sd_bus_message_rewind(sig.get(), 1) < 0 ||
      sd_bus_message_read_basic(sig.get(), 'u', &info) <= 0)
    return std::nullopt;
  return std::make_pair(info, secondText(sig).value_or(""));
}

SignalReading readSignal(const dbus::Message& sig) {
  auto events = transactionEvents(sig);
  std::optional<std::uint32_t> status;
  // If a signal carried several Status entries, the last would win.
  for (const auto& ev : events)
    if (ev.kind == TransactionEvent::Kind::Status) status = ev.value;
  // The decoders run whatever the signal's name is, so package and error can be filled for signals
  // that are neither; a reader has to choose the fields by the signal's kind.
  return {.events = std::move(events),
          .status = status,
          .package = packageOf(sig),
          .error = packageKitError(sig).text(),
          .packageKitLeft = packageKitLeft(sig)};
}

void removeMatches(dbus::Connection& conn, const std::vector<std::string>& rules) {
  for (const auto& rule : rules) removeMatch(conn, rule);
}

// Clearing conn makes a second call do nothing. The connection is still needed to unregister the
// queue and remove the rules, so it is released last.
void Subscription::undo() {
  if (!conn) return;
  conn->unregisterQueue(queue);
  removeMatches(*conn, rules);
  queue.reset();
  conn.reset();
}

// The transaction's method should be sent only after this returns, when both the rules and the
// queue are in place.
asio::awaitable<Result<Subscription>> subscribe(std::shared_ptr<dbus::Connection> conn,
                                                const std::string& path, bool withStatus) {
  std::vector<std::string> wanted = watchRules(path);
  if (withStatus) wanted.push_back(statusRule(path));
  Subscription sub{conn, nullptr, {}};
  for (const auto& rule : wanted) {
    auto added = co_await callBus(*conn, "AddMatch", rule);
    if (!added.ok()) {
      // sub.rules holds only what the bus accepted: if the third rule fails, the first two are
      // taken back. No queue is registered yet, so there is none to undo.
      removeMatches(*conn, sub.rules);
      co_return Error::wrap("add match", added.error());
    }
    sub.rules.push_back(rule);
  }
  sub.queue = conn->registerQueue();
  co_return sub;
}

asio::awaitable<TxSignal> nextOnPath(dbus::SignalQueue& queue, const std::string& path,
                                     Clock::time_point limit) {
  // Signals of other paths are taken off the queue and dropped, not put back. limit is a point in
  // time, so skipping them does not lengthen the wait.
  for (;;) {
    auto w = co_await queue.next(limit);
    switch (w.end) {
      case dbus::WaitEnd::Closed:
        co_return TxSignal{TxEnd::Lost, {}};
      case dbus::WaitEnd::TimedOut:
        co_return TxSignal{TxEnd::TimedOut, {}};
      case dbus::WaitEnd::Canceled:
        co_return TxSignal{TxEnd::Canceled, {}};
      case dbus::WaitEnd::Signal:
        break;
    }
    if (w.signal.path() == path) co_return TxSignal{TxEnd::Signal, std::move(w.signal)};
    // Owner changes come from the bus's own path, never the transaction's, so they need this
    // separate test.
    if (packageKitLeft(w.signal)) co_return TxSignal{TxEnd::Gone, std::move(w.signal)};
  }
}

Error waitEnded(TxEnd end, const std::string& path, Stage stage) {
  const bool auth = stage == Stage::Authorization;
  const std::string during = auth ? " before transaction " + path + " was authorized"
                                  : " while waiting for transaction " + path;
  switch (end) {
    case TxEnd::TimedOut:
      return Error("transaction " + path +
                       (auth ? " still waits for authorization" : " did not finish in time"),
                   Error::Kind::Unavailable);
    case TxEnd::Canceled:
      return Error(async::kCanceledText, Error::Kind::Canceled);
    case TxEnd::Gone:
      return Error("PackageKit left the bus" + during, Error::Kind::Unavailable);
    // Lost ends up here. Signal is not an end of the wait, so callers rule it out before asking
    // for an error.
    default:
      return Error("connection lost" + during, Error::Kind::Unavailable);
  }
}

// Yields one event for an ErrorCode, RequireRestart or Finished signal, and one for each readable
// Status or Percentage in a PropertiesChanged, in the order sent. Other signals, and those whose
// arguments do not fit, yield an empty list.
std::vector<TransactionEvent> transactionEvents(const dbus::Message& sig) {
  using K = TransactionEvent::Kind;
  std::vector<TransactionEvent> out;
  const std::string name = sig.name();
  sd_bus_message* m = sig.get();
  auto first = [&]() -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    if (sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_read_basic(m, 'u', &v) <= 0)
      return std::nullopt;
    return v;
  };
  if (name == kSigErrorCode || name == kSigRequireRestart || name == kSigFinished) {
    auto v = first();
    if (!v) return out;
    K kind = name == kSigErrorCode  ? K::ErrorCode
             : name == kSigFinished ? K::Finished
                                    : K::RequireRestart;
    out.push_back({kind, *v, kind == K::Finished ? std::string() : secondText(sig).value_or("")});
    return out;
  }
  // The arguments are the interface name, the changed properties and the names of invalidated
  // ones. Checking the whole signature first lets the steps below rely on that layout.
  if (name != kSigPropertiesChanged || sig.signature() != "sa{sv}as") return out;
  if (sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_skip(m, "s") < 0) return out;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return out;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) < 0) break;
    const std::string_view k = key ? key : "";
    const char* contents = nullptr;
    char type = 0;
    // Peeking shows the variant's content type without moving on, so a value that is not a u32 can
    // still be skipped below. Changes of Status to 31, another property and Percentage to 40 give
    // two events, Status 31 and Percentage 40.
    if ((k == "Status" || k == "Percentage") && sd_bus_message_peek_type(m, &type, &contents) > 0 &&
        contents && std::string_view(contents) == "u" &&
        sd_bus_message_enter_container(m, 'v', "u") > 0) {
      std::uint32_t v = 0;
      if (sd_bus_message_read_basic(m, 'u', &v) > 0)
        out.push_back({k == "Status" ? K::Status : K::Percentage, v, {}});
      // Each container entered must be left again, the variant before its entry, or the loop could
      // not open the next entry.
      sd_bus_message_exit_container(m);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      // An unreadable entry ends the loop, but the events found before it are still returned.
      break;
    }
    sd_bus_message_exit_container(m);
  }
  return out;
}

}  // namespace tarnwick::packagekit
