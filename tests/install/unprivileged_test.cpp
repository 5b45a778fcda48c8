// PackageKit's refusals through the built binary against the system under
// test: for lack of authorization, and for a package from an untrusted source.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "install/install_support.hpp"
#include "support/box.hpp"
#include "support/process.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kAuth = {
    {"Authorization", "Bearer an-unprivileged-token"}};

HttpReply post(int port, const std::string& target) {
  HttpRequest r;
  r.method = "POST";
  r.target = target;
  r.headers = kAuth;
  return httpRequest(port, r);
}

std::string installedVersion(const std::string& package) {
  return boxText("cat /usr/share/tarnwick-box/" + package + ".version");
}

// The server run as user nobody, with no polkit rule for it.
struct Unprivileged {
  TempDir dir;
  int port = freePort();
  std::optional<ServerProcess> process;

  explicit Unprivileged(const std::string& lists) {
    std::string path =
        dir.write("tarnwick.toml", "[server]\nlisten = '127.0.0.1:" + std::to_string(port) +
                                       "'\ntoken = 'an-unprivileged-token'\n" + lists);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.c_str(), 0644);
    ServerProcess::Options o;
    o.runAs = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    o.args = {path};
    o.port = port;
    process.emplace(o);
  }
};

// The job's record once it has ended, or its last one after the limit.
std::string endedJob(int port, const std::string& path) {
  HttpRequest r;
  r.target = path;
  r.headers = kAuth;
  std::string body;
  eventually(
      [&] {
        body = httpRequest(port, r).body;
        return body.find("\"endedAt\":null") == std::string::npos;
      },
      60s);
  return body;
}

TEST(RefusedByPolkitBox, UpdateAndRefreshAreErrorsAndNothingIsInstalled) {
  ASSERT_EQ(box("reset-packages"), 0);
  Unprivileged server("[packages]\nmanaged = ['tw-pkg-alpha']\n");

  // The update was sent before polkit said no: a job, which fails with the refusal.
  auto update = post(server.port, "/api/packages/tw-pkg-alpha/update");
  EXPECT_EQ(update.status, 202) << update.body;
  const std::string job = endedJob(server.port, update.header("Location").value_or(""));
  EXPECT_NE(job.find("\"state\":\"failed\""), std::string::npos) << job;
  EXPECT_NE(job.find(",\"text\":\"Failed to obtain authentication.\"}"), std::string::npos) << job;
  EXPECT_TRUE(
      job.ends_with(",\"authorization\":\"PackageKit error: Failed to obtain authentication.\"}\n"))
      << job;
  auto refresh = post(server.port, "/api/packages/refresh");
  EXPECT_EQ(refresh.status, 500);
  EXPECT_EQ(refresh.body, "refresh cache: PackageKit error: Failed to obtain authentication.\n");

  // PackageKit has ended the update's transaction: nothing was installed.
  EXPECT_EQ(installedVersion("tw-pkg-alpha"), "1.0");
  const std::string err = server.process->err();
  for (const char* action : {"hint: update tw-pkg-alpha was refused", "hint: refresh was refused"})
    EXPECT_NE(err.find(action), std::string::npos) << err;
  EXPECT_NE(err.find("/etc/polkit-1/rules.d/50-tarnwick.rules"), std::string::npos) << err;
}

TEST(RefusedByPolkitBox, UnitActionKeepsSystemdsTextAndHintsAtTheRule) {
  Unprivileged server("[services]\nmanaged = ['tw-active.service']\n");
  auto r = post(server.port, "/api/services/tw-active.service/restart");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "restart tw-active.service: RestartUnit tw-active.service: Interactive authentication "
            "required.\n");
  EXPECT_NE(server.process->err().find("hint: restart tw-active.service was refused for lack of "
                                       "authorization. The polkit rule "
                                       "/etc/polkit-1/rules.d/50-tarnwick.rules"),
            std::string::npos)
      << server.process->err();
}

// A second source, unsigned and allowed only as insecure, offers an update
// for tw-pkg-gamma: apt would install it, PackageKit must not.
class UntrustedSourceBox : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = std::getenv("BOX_ROOT") ? std::getenv("BOX_ROOT") : "";
    ASSERT_FALSE(root.empty());
    repo_ = root + "/srv/tarnwick-untrusted";
    list_ = root + "/etc/apt/sources.list.d/tarnwick-untrusted.list";
    const std::string script =
        "set -e\nd=$(mktemp -d)\nmkdir -p $d/DEBIAN $d/usr/share/tarnwick-box '" + repo_ +
        "'\nprintf 'Package: tw-pkg-gamma\\nVersion: 2.0\\nArchitecture: all\\nMaintainer: t "
        "<root@localhost>\\nDescription: unsigned\\n from an untrusted source\\n' "
        ">$d/DEBIAN/control\n"
        "echo 2.0 >$d/usr/share/tarnwick-box/tw-pkg-gamma.version\n"
        "dpkg-deb --root-owner-group -Zgzip --build $d '" +
        repo_ + "/tw-pkg-gamma_2.0_all.deb' >/dev/null\nrm -rf $d\ncd '" + repo_ +
        "' && dpkg-scanpackages . /dev/null >Packages 2>/dev/null\n"
        "echo 'deb [allow-insecure=yes] file:/srv/tarnwick-untrusted ./' >'" +
        list_ + "'\n";
    ASSERT_EQ(std::system(script.c_str()), 0);
    ASSERT_EQ(inBox("apt-get update -q >/dev/null 2>&1").status, 0);
  }
  void TearDown() override {
    std::system(("rm -rf '" + repo_ + "' '" + list_ + "'").c_str());
    box("reset-packages");
  }
  std::string repo_, list_;
};

TEST_F(UntrustedSourceBox, UpdateFromItIsNotInstalled) {
  auto server = startServer("an-unprivileged-token", "[packages]\nmanaged = ['tw-pkg-gamma']\n");
  HttpRequest list;
  list.target = "/api/packages";
  list.headers = kAuth;
  auto listed = httpRequest(server->port, list);
  ASSERT_EQ(listed.body,
            "[{\"name\":\"tw-pkg-gamma\",\"hasUpdate\":true,\"newVersion\":\"2.0\","
            "\"installedVersion\":\"1.0\",\"security\":false}]\n");

  auto r = post(server->port, "/api/packages/tw-pkg-gamma/update");
  // Accepted and authorized (the test runs as root); PackageKit then fails it.
  EXPECT_TRUE(r.status == 202 || r.status == 500) << r.status << " " << r.body;
  if (r.status == 202) {
    const std::string job = endedJob(server->port, r.header("Location").value_or(""));
    EXPECT_NE(job.find("\"state\":\"failed\""), std::string::npos) << job;
  }
  EXPECT_EQ(installedVersion("tw-pkg-gamma"), "1.0");
}

}  // namespace
}  // namespace tarnwick::testing
