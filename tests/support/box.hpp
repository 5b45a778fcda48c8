// The system under test for tests that need a real systemd, journal and
// PackageKit: the box that scripts/test.sh boots and names in TARNWICK_BOX.
#pragma once

#include <string>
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

}  // namespace tarnwick::testing
