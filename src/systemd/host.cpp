#include "systemd/host.hpp"

#include "async/cancel.hpp"
#include "dbus/connection.hpp"
#include "dbus/properties.hpp"
#include "dbus/slots.hpp"

namespace tarnwick::systemd {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<HostIdentity>> readHostIdentity(
    std::chrono::steady_clock::time_point deadline) {
  // hostnamed is one of systemd's services: it shares systemd's slots.
  auto conn = co_await dbus::Connection::OpenSystem(dbus::BusPeer::Systemd, deadline);
  if (!conn) co_return conn.error();
  HostIdentity host;
  if (auto names = co_await dbus::GetAllProperties(**conn, "org.freedesktop.hostname1",
                                                   "/org/freedesktop/hostname1",
                                                   "org.freedesktop.hostname1")) {
    host.Hostname = names->text("Hostname");
    host.OperatingSystem = names->text("OperatingSystemPrettyName");
    host.Kernel = names->text("KernelRelease");
  }
  if (auto manager = co_await dbus::GetAllProperties(**conn, "org.freedesktop.systemd1",
                                                     "/org/freedesktop/systemd1",
                                                     "org.freedesktop.systemd1.Manager")) {
    host.BootTimestamp = manager->u64("KernelTimestamp");
    if (host.BootTimestamp == 0) host.BootTimestamp = manager->u64("UserspaceTimestamp");
  }
  (*conn)->Close();
  co_return host;
}

}  // namespace

asio::awaitable<Result<HostIdentity>> ReadHostIdentity(
    std::chrono::steady_clock::time_point deadline) {
  return async::noThrowOnCancel(readHostIdentity(deadline));
}

}  // namespace tarnwick::systemd
