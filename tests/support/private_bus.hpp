// A dbus-daemon of the test's own with the stand-in peer of tests/dbus/fake_peer.py,
// for faults that the real systemd and PackageKit cannot be made to show.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

// Runs argv (stdin from /dev/null) and returns its exit status.
int run(const std::vector<std::string>& argv);

// Open descriptors of this process.
int openFdCount();

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A dbus-daemon of its own on a socket in a temporary directory, and
// optionally the stand-in peer (tests/dbus/fake_peer.py) in a given mode.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // Starts the stand-in peer and waits until it owns its names.
  void startPeer(const std::string& mode);
  // Waits until the peer says `line` (see tests/dbus/fake_peer.py: "call
  // GetUpdates", "signals sent"), passing over what it said before; false
  // when it did not within the limit.
  bool awaitPeerSaid(const std::string& line,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  void stopPeer();
  // Ends the bus daemon: every connection to it is lost.
  void stopDaemon();

 private:
  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t peer_ = -1;
  int peerOut_ = -1;   // what the peer says
  std::string heard_;  // of it, read and not yet passed over
};

}  // namespace tarnwick::testing
