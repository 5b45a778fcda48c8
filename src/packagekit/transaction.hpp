// The signals of one PackageKit transaction: the subscription to them, the
// wait for the next, and what each reports. Shared by the client, which
// waits for a transaction's answer or its authorization, and the watch, which
// follows an accepted one to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dbus/connection.hpp"
#include "util/error.hpp"

namespace tarnwick::packagekit {

inline constexpr const char* kPackageKitDest = "org.freedesktop.PackageKit";
inline constexpr const char* kTransactionIface = "org.freedesktop.PackageKit.Transaction";
inline constexpr const char* kSigPackage = "org.freedesktop.PackageKit.Transaction.Package";
inline constexpr const char* kSigErrorCode = "org.freedesktop.PackageKit.Transaction.ErrorCode";
inline constexpr const char* kSigFinished = "org.freedesktop.PackageKit.Transaction.Finished";
inline constexpr const char* kSigRequireRestart =
    "org.freedesktop.PackageKit.Transaction.RequireRestart";
inline constexpr const char* kSigPropertiesChanged =
    "org.freedesktop.DBus.Properties.PropertiesChanged";

// What a transaction reported on its way: a changed Status or Percentage
// property, an ErrorCode (code, details), a RequireRestart (type, package ID)
// or Finished (exit value).
struct TransactionEvent {
  enum class Kind { Status, Percentage, ErrorCode, RequireRestart, Finished };
  Kind kind = Kind::Status;
  std::uint32_t value = 0;
  std::string text;
};
using TransactionEvents = std::function<void(const TransactionEvent&)>;

// The reports a transaction signal carries, in their order in the signal.
std::vector<TransactionEvent> transactionEvents(const dbus::Message& sig);

// The text argument after a signal's first one; nullopt when there are fewer
// than two arguments, empty text when the second is not a string.
std::optional<std::string> secondText(const dbus::Message& sig);

// A Package signal's (info, package ID); nullopt when it has no info.
std::optional<std::pair<std::uint32_t, std::string>> packageOf(const dbus::Message& sig);

// What one signal holds as the client and the watch read it: the
// transaction's reports, the Status a PropertiesChanged carries (the last of
// its reports of Status), a Package signal's (info, package ID), the error an
// ErrorCode stands for, and whether a NameOwnerChanged says that PackageKit
// left the bus.
struct SignalReading {
  std::vector<TransactionEvent> events;
  std::optional<std::uint32_t> status;
  std::optional<std::pair<std::uint32_t, std::string>> package;
  std::string error;
  bool packageKitLeft = false;
};
SignalReading readSignal(const dbus::Message& sig);

// The PackageKit error carried by an ErrorCode signal (code, details).
Error packageKitError(const dbus::Message& sig);

// The subscription to one transaction's signals (and to PackageKit's name
// losing its owner), undone in reverse order.
struct Subscription {
  std::shared_ptr<dbus::Connection> conn;
  std::shared_ptr<dbus::SignalQueue> queue;
  std::vector<std::string> rules;  // the transaction's rules, then the status rule if any

  void undo();
};

// Subscribes to the transaction's signals and, `withStatus`, to its Status
// and Percentage: for the authorization check, then for a watch's progress.
boost::asio::awaitable<Result<Subscription>> subscribe(std::shared_ptr<dbus::Connection> conn,
                                                       const std::string& path, bool withStatus);

// Whether the signal says that PackageKit's name has lost its owner: the
// daemon exited or was killed, and no transaction of it will go on.
bool packageKitLeft(const dbus::Message& sig);

// The match rule of PackageKit's name losing its owner.
std::string ownerRule();

// AddMatch or RemoveMatch of `rule` on the bus daemon.
boost::asio::awaitable<Result<dbus::Message>> callBus(dbus::Connection& conn, const char* member,
                                                      const std::string& rule);

// Drops the rules; fire and forget, as they must go even when the operation
// was canceled.
void removeMatches(dbus::Connection& conn, const std::vector<std::string>& rules);

// How a wait for one of the transaction's signals ended.
enum class TxEnd { Signal, Lost, Gone, TimedOut, Canceled };

struct TxSignal {
  TxEnd end = TxEnd::Lost;
  dbus::Message signal;  // set when end is Signal, or Gone (the NameOwnerChanged)
};

// The next signal on the transaction's own path (the queue gets every signal
// of the connection), or why the wait ended.
boost::asio::awaitable<TxSignal> nextOnPath(dbus::SignalQueue& queue, const std::string& path,
                                            std::chrono::steady_clock::time_point limit);

// What a wait for a transaction says when it ends without the signal it
// waited for.
enum class Stage { Authorization, Finish };
Error waitEnded(TxEnd end, const std::string& path, Stage stage);

}  // namespace tarnwick::packagekit
