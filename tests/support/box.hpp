// The system under test for tests that need a real systemd, journal and
// PackageKit: the box that scripts/test.sh boots and names in TARNWICK_BOX.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::testing {

// The running box's name; fails the test (with how to run it) when there is none.
std::string boxName();

// Runs tests/system/box with the arguments (the box's name is put first after
// the command word); returns the exit status. Output goes to the test's stderr.
int box(const std::string& command, const std::vector<std::string>& args = {});

// Holds the box for this test alone while it changes the box's state (backend,
// packages, unit states that other tests read). Blocks until it is free.
class BoxLock {
 public:
  BoxLock();
  ~BoxLock();
  BoxLock(const BoxLock&) = delete;
  BoxLock& operator=(const BoxLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tarnwick::testing
