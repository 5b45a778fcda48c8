// The box on a host whose only cgroup hierarchy is cgroup2 at /sys/fs/cgroup
// (a stock Debian 12 install), whatever this host mounts: the test process
// moves into a mount namespace of its own in which cgroup2 is mounted there
// alone, then boots, uses and stops a box of its own in it.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/magic.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBox = std::string(TARNWICK_SOURCE_DIR) + "/tests/system/box";
const fs::path kCgroups = "/sys/fs/cgroup";

struct Output {
  int status = -1;
  std::string text;  // stdout and stderr
};

Output sh(const std::string& command) {
  Output o;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.text.append(buf, n);
  int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// The value of NAME=value in the output of `box start` / `box env`.
std::string envValue(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool alive(const std::string& pid) {
  if (pid.empty()) return false;
  std::string status = readAll("/proc/" + pid + "/status");
  return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

// The cgroups at the top of the hierarchy, but the box's common parent that
// other boxes on this host share.
std::set<std::string> topCgroups() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kCgroups, ec))
    if (e.is_directory() && e.path().filename() != "tarnwick-box")
      names.insert(e.path().filename());
  return names;
}

class UnifiedCgroupHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Private propagation first, so that nothing below reaches the host.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2(kCgroups.c_str(), MNT_DETACH) != 0 ||
        ::mount("cgroup2", kCgroups.c_str(), "cgroup2", 0, nullptr) != 0)
      setupError_ = std::string("cannot mount cgroup2 alone in a namespace of its own: ") +
                    std::strerror(errno) + " (this test needs root)";
  }

  void SetUp() override {
    ASSERT_EQ(setupError_, "");
    struct statfs sf {};
    ASSERT_EQ(::statfs(kCgroups.c_str(), &sf), 0);
    ASSERT_EQ(sf.f_type, static_cast<decltype(sf.f_type)>(CGROUP2_SUPER_MAGIC));
    name_ = "unified-" + std::to_string(::getpid());
  }

  void TearDown() override { sh(kBox + " stop " + name_); }

  Output box(const std::string& args) { return sh(kBox + " " + args); }

  static inline std::string setupError_;
  std::string name_;
};

TEST_F(UnifiedCgroupHost, BoxBootsAnswersAndLeavesNothingBehind) {
  const auto before = topCgroups();
  Output start = box("start " + name_);
  ASSERT_EQ(start.status, 0) << start.text;
  const std::string pid1 = envValue(start.text, "BOX_PID");
  const std::string state = envValue(start.text, "BOX_STATE");
  ASSERT_NE(pid1, "");
  std::string nspawn = readAll(state + "/nspawn.pid");
  nspawn = nspawn.substr(0, nspawn.find('\n'));
  const std::string group = "/tarnwick-box/" + name_;

  // Its PID 1 is in the box's cgroup, and nothing was made beside it.
  EXPECT_NE(("\n" + readAll("/proc/" + pid1 + "/cgroup")).find("\n0::" + group + "/payload/"),
            std::string::npos)
      << readAll("/proc/" + pid1 + "/cgroup");
  EXPECT_TRUE(fs::is_directory(kCgroups / ("tarnwick-box/" + name_)));
  EXPECT_EQ(topCgroups(), before) << "the box made cgroups outside its own";

  // The commands that check the box is still the one started.
  Output env = box("env " + name_);
  EXPECT_EQ(env.status, 0) << env.text;
  EXPECT_EQ(env.text, start.text);
  Output exec = box("exec " + name_ + " systemctl is-active tw-active.service");
  EXPECT_EQ(exec.status, 0) << exec.text;
  EXPECT_EQ(exec.text, "active\n");
  Output inside = box("exec " + name_ + " stat -f -c %T /sys/fs/cgroup");
  EXPECT_EQ(inside.text, "cgroup2fs\n") << "the box's systemd runs on the unified hierarchy";

  // A process that exec leaves running is the box's to kill.
  Output left =
      sh("setsid " + kBox + " exec " + name_ + " sleep 600 </dev/null >/dev/null 2>&1 & echo $!");
  std::string leftPid = left.text.substr(0, left.text.find('\n'));
  for (int i = 0; i < 100 && readAll("/proc/" + leftPid + "/cgroup").find(group + "/exec") ==
                                 std::string::npos;
       ++i)
    ::usleep(20000);
  EXPECT_NE(readAll("/proc/" + leftPid + "/cgroup").find("0::" + group + "/exec"),
            std::string::npos);

  Output stop = box("stop " + name_);
  EXPECT_EQ(stop.status, 0) << stop.text;
  EXPECT_EQ(stop.text, "");
  EXPECT_FALSE(alive(pid1)) << "PID 1 " << pid1;
  EXPECT_FALSE(alive(nspawn)) << "nspawn " << nspawn;
  EXPECT_FALSE(alive(leftPid)) << "exec's process " << leftPid;
  EXPECT_FALSE(fs::exists(kCgroups / ("tarnwick-box/" + name_)));
  EXPECT_EQ(topCgroups(), before);
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(sh("findmnt -rn -o TARGET | grep -c '" + state + "'").text, "0\n");
}

}  // namespace
}  // namespace tarnwick::testing
