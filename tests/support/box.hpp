// The system under test for tests that need a real systemd, journal and
// PackageKit: the box that scripts/test.sh boots and names in TARNWICK_BOX.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

// The running box's name; fails the test (with how to run it) when there is
// none, or when the test may not use it (below).
std::string boxName();

// Whether the current test holds ctest's lock on the box, which tests get by
// their suite's name ending in "Box" (tests/CMakeLists.txt); fails it if not,
// so that a box test cannot run unlocked beside the others by mistake.
bool holdsBoxLock();

// Runs tests/system/box with the arguments (the box's name is put first after
// the command word); returns the exit status. Output goes to the test's stderr.
int box(const std::string& command, const std::vector<std::string>& args = {});

// Puts the fixture packages back as the box started them (box reset-packages:
// the old versions, none of those it starts without, no reboot marker) when
// it goes out of scope, whatever the test did to them meanwhile.
struct PackagesResetAtEnd {
  PackagesResetAtEnd() = default;
  PackagesResetAtEnd(const PackagesResetAtEnd&) = delete;
  PackagesResetAtEnd& operator=(const PackagesResetAtEnd&) = delete;
  ~PackagesResetAtEnd();
};

// Output of a shell command run on the host (inside the test's view of the box).
std::string commandOutput(const std::string& command);

// A property of a unit in the box, as `systemctl show --value` prints it.
std::string unitProperty(const std::string& unit, const std::string& property);

// Polls until the predicate holds or the time is up.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

}  // namespace tarnwick::testing
