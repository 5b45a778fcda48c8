/*
 * Lets tests drive the system under test through the tests/system/box script. Each call goes
 * through boxName(), which first checks that the running suite may use the box and then reads the
 * box's name from TARNWICK_BOX. Commands run either for their exit status or for their output.
 */
#include "support/box.hpp"

#include "support/private_bus.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#ifndef TARNWICK_SOURCE_DIR
#define TARNWICK_SOURCE_DIR "."
#endif

namespace tarnwick::testing {

bool holdsBoxLock() {
  const auto* unit = ::testing::UnitTest::GetInstance();
  // Outside a test, in a suite's own set-up or tear-down, the suite decides.
  const auto* test = unit->current_test_info();
  const auto* suite = unit->current_test_suite();
  // The test's own suite comes first, then the suite being set up or torn down; with neither there
  // is no name, and the check fails.
  const char* name = test != nullptr    ? test->test_suite_name()
                     : suite != nullptr ? suite->name()
                                        : nullptr;
  if (name != nullptr && std::string_view(name).ends_with("Box")) return true;
  ADD_FAILURE() << "a test that uses the box must be in a suite whose name ends in \"Box\", "
                   "which holds the box's lock";
  return false;
}

std::string boxName() {
  if (!holdsBoxLock()) throw std::runtime_error("box test not locked");
  const char* name = std::getenv("TARNWICK_BOX");
  // An empty name counts as unset. Throwing keeps a command from being run without a box.
  if (name == nullptr || *name == '\0') {
    ADD_FAILURE() << "this test needs the system under test: run it through `make test` "
                     "(or tests/system/box run NAME env TARNWICK_BOX=NAME <test>)";
    throw std::runtime_error("no box");
  }
  return name;
}

PackagesResetAtEnd::~PackagesResetAtEnd() {
  EXPECT_EQ(box("reset-packages"), 0);
}

int box(const std::string& command, const std::vector<std::string>& args) {
  // box("reset-packages") runs the script with two arguments, the command and the box's name.
  std::vector<std::string> argv{std::string(TARNWICK_SOURCE_DIR) + "/tests/system/box", command,
                                boxName()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A shell that cannot be started gives the same empty string as a command that prints nothing.
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string unitProperty(const std::string& unit, const std::string& property) {
  // With --value the output is the bare value and its line end, without "property=".
  return commandOutput(std::string(TARNWICK_SOURCE_DIR) + "/tests/system/box exec " + boxName() +
                       " systemctl show --property=" + property + " --value " + unit +
                       " 2>/dev/null");
}

}  // namespace tarnwick::testing
