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

// Puts aside the box's /usr/sbin/policy-rc.d, if any, until removeInstallation:
// a machine image may forbid maintainer scripts to start or stop services
// (this machine's exits 101), which a host the package is installed on does not.
void allowServiceActionsFromPackages();

// Removes the package, its user and everything the tests put into the box.
void removeInstallation();

}  // namespace tarnwick::testing
