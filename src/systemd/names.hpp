// systemd's bus names, shared by the clients that talk to it.
#pragma once

namespace tarnwick::systemd {

inline constexpr const char* kDest = "org.freedesktop.systemd1";
inline constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
inline constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";
inline constexpr const char* kTimerIface = "org.freedesktop.systemd1.Timer";

}  // namespace tarnwick::systemd
