#include "support/box.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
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
  std::vector<std::string> argv{std::string(TARNWICK_SOURCE_DIR) + "/tests/system/box", command, boxName()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(2, 1);  // keep the test's stdout for the test runner
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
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
