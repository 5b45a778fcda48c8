// Shared pieces of the bus tests: the system-under-test box, and a private bus
// with a stand-in peer.
#pragma once

#include <string>
#include <vector>

#include "support/private_bus.hpp"
#include "support/run_on_strand.hpp"

namespace tarnwick::testing {

// The box named by TARNWICK_BOX; fails the current test when it is unset.
// Use as: auto box = requireBox(); if (box.empty()) return;
std::string requireBox();
// tests/system/box CMD BOX ARGS...; returns its exit status.
int boxCommand(const std::string& cmd, const std::vector<std::string>& args = {});

// Stops the box's packagekitd (SIGSTOP) for the object's lifetime: its bus name
// stays owned, but nothing it is sent is ever answered.
struct StoppedPackageKit {
  StoppedPackageKit();
  ~StoppedPackageKit();
  StoppedPackageKit(const StoppedPackageKit&) = delete;
  StoppedPackageKit& operator=(const StoppedPackageKit&) = delete;
  bool ok = false;
};

}  // namespace tarnwick::testing
