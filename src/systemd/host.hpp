// Who the host is, as its own services say: systemd-hostnamed and the manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace tarnwick::systemd {

struct HostIdentity {
  std::string hostname;
  std::string operatingSystem;  // the pretty name, "Debian GNU/Linux 12 (bookworm)"
  std::string kernel;           // the kernel release
  // When the host booted: the kernel's start, or where the manager cannot know
  // it (in a container) its own; microseconds since the epoch, 0 if unknown.
  std::uint64_t bootTimestamp = 0;
};

// One connection, one GetAll to hostnamed and one to the manager. Only a bus
// that cannot be reached is an error (of kind Unavailable); a service that
// does not answer leaves its members empty or 0. The deadline bounds getting
// connected.
boost::asio::awaitable<Result<HostIdentity>> readHostIdentity(
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace tarnwick::systemd
