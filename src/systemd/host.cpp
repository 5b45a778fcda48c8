/*
 * Gathers the host's names and boot time in one coroutine, which opens the connection, asks two
 * services in turn and closes it; the public function wraps that coroutine in noThrowOnCancel.
 */
#include "systemd/host.hpp"

#include "async/cancel.hpp"
#include "dbus/connection.hpp"
#include "dbus/properties.hpp"
#include "dbus/slots.hpp"

namespace tarnwick::systemd {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<HostIdentity>> askHostIdentity(
    std::chrono::steady_clock::time_point deadline) {
  // hostnamed is one of systemd's services: it shares systemd's slots.
  auto conn = co_await dbus::Connection::openSystem(dbus::BusPeer::Systemd, deadline);
  if (!conn) co_return conn.error();
  HostIdentity host;
  if (auto names = co_await dbus::getAllProperties(**conn, "org.freedesktop.hostname1",
                                                   "/org/freedesktop/hostname1",
                                                   "org.freedesktop.hostname1")) {
    host.hostname = names->text("Hostname");
    host.operatingSystem = names->text("OperatingSystemPrettyName");
    host.kernel = names->text("KernelRelease");
  }
  if (auto manager = co_await dbus::getAllProperties(**conn, "org.freedesktop.systemd1",
                                                     "/org/freedesktop/systemd1",
                                                     "org.freedesktop.systemd1.Manager")) {
    host.bootTimestamp = manager->u64("KernelTimestamp");
    // A kernel time of 0 gives way to the manager's own start time; when that is 0 too, the member
    // stays at its value for unknown.
    if (host.bootTimestamp == 0) host.bootTimestamp = manager->u64("UserspaceTimestamp");
  }
  (*conn)->close();
  co_return host;
}

}  // namespace

asio::awaitable<Result<HostIdentity>> readHostIdentity(
    std::chrono::steady_clock::time_point deadline) {
  // This is no coroutine itself: the deadline is copied into the inner coroutine's frame, so the
  // caller may await the result after this function has returned.
  return async::noThrowOnCancel(askHostIdentity(deadline));
}

}  // namespace tarnwick::systemd
