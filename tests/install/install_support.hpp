// Commands inside the system under test for the install tests, and the
// package built from this tree.
#pragma once

#include <string>

#include "support/box.hpp"  // eventually

namespace tarnwick::testing {

struct Ran {
  int status = -1;
  std::string out;  // standard output; standard error goes to the test's own
};

// Runs a shell script inside the box as root.
Ran inBox(const std::string& script);

// Standard output of `inBox(script)`, without its last line break.
std::string boxText(const std::string& script);

// Copies the built .deb into the box and returns its path there.
std::string debInBox();

// Removes the package, its user and everything the tests put into the box.
void removeInstallation();

}  // namespace tarnwick::testing
