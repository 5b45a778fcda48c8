// systemd's bus names, shared by the clients that talk to it.
#pragma once

namespace tarnwick::dbus::systemd_names {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";
constexpr const char* kTimerIface = "org.freedesktop.systemd1.Timer";

}  // namespace tarnwick::dbus::systemd_names
