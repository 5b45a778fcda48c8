#include "install/install_support.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/box.hpp"

#ifndef TARNWICK_SOURCE_DIR
#define TARNWICK_SOURCE_DIR "."
#endif
#ifndef TARNWICK_PACKAGE_DIR
#define TARNWICK_PACKAGE_DIR "."
#endif

namespace tarnwick::testing {

namespace {

// Where the tests keep their files in the box; removed at the end.
const std::string kWork = "/srv/tarnwick-install";
// Where this host's policy-rc.d waits while the package is installed.
const std::string kHiddenPolicy = "/usr/sbin/policy-rc.d.tarnwick-install";

std::string boxRoot() {
  const char* root = std::getenv("BOX_ROOT");
  if (root == nullptr || *root == '\0') throw std::runtime_error("BOX_ROOT is not set");
  return root;
}

Ran capture(const std::string& command) {
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace

Ran inBox(const std::string& script) {
  const std::string dir = boxRoot() + kWork;
  std::system(("mkdir -p '" + dir + "'").c_str());
  {
    std::ofstream f(dir + "/step.sh", std::ios::trunc);
    f << "set -u\n" << script << "\n";
  }
  return capture(std::string(TARNWICK_SOURCE_DIR) + "/tests/system/box exec " + boxName() + " sh " +
                 kWork + "/step.sh");
}

std::string boxText(const std::string& script) {
  std::string out = inBox(script).out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string debInBox() {
  const std::string dir = boxRoot() + kWork;
  std::string cmd = "mkdir -p '" + dir + "' && cp " + TARNWICK_PACKAGE_DIR + "/tarnwick_*.deb '" +
                    dir + "/tarnwick.deb'";
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("no package in " TARNWICK_PACKAGE_DIR);
  return kWork + "/tarnwick.deb";
}

void allowServiceActionsFromPackages() {
  inBox("[ ! -e /usr/sbin/policy-rc.d ] || mv /usr/sbin/policy-rc.d " + kHiddenPolicy);
}

void removeInstallation() {
  inBox(
      "export DEBIAN_FRONTEND=noninteractive\n"
      "dpkg --purge tarnwick >/dev/null 2>&1\n"
      "[ ! -e " +
      kHiddenPolicy + " ] || mv " + kHiddenPolicy +
      " /usr/sbin/policy-rc.d\n"
      "userdel tarnwick 2>/dev/null; groupdel tarnwick 2>/dev/null\n"
      "rm -rf /etc/tarnwick /etc/polkit-1/rules.d/50-tarnwick.rules\n"
      "systemctl daemon-reload; systemctl reset-failed tarnwick.service 2>/dev/null\n"
      "systemctl stop tw-idle.timer 2>/dev/null\n"
      "true");
  box("reset-packages");
  std::system(("rm -rf '" + boxRoot() + kWork + "'").c_str());
}

}  // namespace tarnwick::testing
