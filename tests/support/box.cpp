#include "support/box.hpp"

#include "support/private_bus.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#ifndef TARNWICK_SOURCE_DIR
#define TARNWICK_SOURCE_DIR "."
#endif

namespace tarnwick::testing {

std::string boxName() {
  const char* name = std::getenv("TARNWICK_BOX");
  if (name == nullptr || *name == '\0') {
    ADD_FAILURE() << "this test needs the system under test: run it through `make test` "
                     "(or tests/system/box run NAME env TARNWICK_BOX=NAME <test>)";
    throw std::runtime_error("no box");
  }
  return name;
}

int box(const std::string& command, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(TARNWICK_SOURCE_DIR) + "/tests/system/box", command,
                                boxName()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

BoxLock::BoxLock() {
  std::string path = "/tmp/tarnwick-box-" + boxName() + ".lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

BoxLock::~BoxLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace tarnwick::testing
