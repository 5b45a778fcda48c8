/*
 * Checks that a test may use the box and runs the box script's commands against it. A
 * StoppedPackageKit object uses the same commands to freeze the daemon and let it go on.
 */
#include "support/bus.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/box.hpp"

namespace tarnwick::testing {

std::string requireBox() {
  if (!tarnwick::testing::holdsBoxLock()) return "";
  const char* box = std::getenv("TARNWICK_BOX");
  if (!box || !*box) {
    ADD_FAILURE() << "TARNWICK_BOX is not set: run the system tests through `make test`, which "
                     "starts a box and runs them inside it";
    return "";
  }
  return box;
}

int boxCommand(const std::string& cmd, const std::vector<std::string>& args) {
  const char* box = std::getenv("TARNWICK_BOX");
  // The box's name goes between the command word and the arguments: for a box b1,
  // boxCommand("exec", {"true"}) runs `tests/system/box exec b1 true`.
  std::vector<std::string> argv = {std::string(TARNWICK_SOURCE_DIR) + "/tests/system/box", cmd,
                                   box ? box : ""};
  argv.insert(argv.end(), args.begin(), args.end());
  return tarnwick::testing::run(argv);
}

StoppedPackageKit::StoppedPackageKit() {
  // Started first so that MainPID is a live process: for an inactive unit systemd prints 0, and
  // kill would then signal the calling shell's own process group.
  ok = boxCommand("exec", {"sh", "-c",
                           "systemctl start packagekit.service && kill -STOP "
                           "$(systemctl show -p MainPID --value packagekit.service)"}) == 0;
}

StoppedPackageKit::~StoppedPackageKit() {
  EXPECT_EQ(boxCommand("exec", {"sh", "-c",
                                "kill -CONT $(systemctl show -p MainPID --value "
                                "packagekit.service)"}),
            0);
}

}  // namespace tarnwick::testing
