// Commands inside the system under test for the install tests, and the
// package built from this tree.
#pragma once

#include <chrono>
#include <string>
#include <thread>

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
