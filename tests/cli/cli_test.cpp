// The command line's flags, through the built binary, and the pieces behind them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/checks.hpp"
#include "cli/polkit_rules.hpp"
#include "config/config.hpp"
#include "support/process.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Draws no warning when the file's mode is 0600: it has a loopback address, a port above 1023 and
// a token of 32 characters. The check for an empty standard error in the first test rests on that.
const std::string kGood =
    "[server]\nlisten = '127.0.0.1:8080'\ntoken = 'a-token-of-thirty-two-characters'\n";

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

TEST(CommandLine, FlagsAndTheirExitStatus) {
  TempDir dir;
  // The mode is narrowed to 0600 right after the write, because a file that every user can read
  // draws a warning, and the --check-config row wants an empty standard error.
  const std::string good = dir.write("good.toml", kGood);
  ::chmod(good.c_str(), 0600);
  const std::string bad = dir.write("bad.toml", "[server]\nlisten = ':1'\n");
  const std::string missing = dir.path() + "/missing.toml";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool onStdout;      // where the first line goes
    std::string first;  // regular expression for the first line
  };
  // Paths go into the expected patterns, where '.' and '+' have a meaning of their own; good.toml
  // becomes good\.toml and matches only itself.
  const auto q = [](const std::string& s) {
    return std::regex_replace(s, std::regex(R"([.+])"), R"(\$&)");
  };
  // Only the first argument is taken for a flag: the extra word after --help is ignored, and
  // --help after a path does not count, so that row tries to load the path. A single dash or a
  // leading ./ also makes the argument a path, which leaves a way to name a file that begins with
  // "--". A pattern must match the whole first line, so rows that do not spell out the date begin
  // with ".*".
  const Case cases[] = {
      {{"--help"}, 0, true, R"(Usage: tarnwick \[CONFIG\])"},
      {{"--help", "extra"}, 0, true, R"(Usage: tarnwick \[CONFIG\])"},
      {{"--version"}, 0, true, R"(tarnwick [0-9]+\.[0-9]+\.[0-9]+)"},
      {{"--generate-token"}, 0, true, R"([A-Za-z0-9_-]{43})"},
      {{"--check-config", good}, 0, true, q(good) + ": configuration is valid"},
      {{"--check-config", bad},
       1,
       false,
       R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d load config )" + q(bad) +
           ": server.token must be set in config"},
      {{"--check-config", missing},
       1,
       false,
       ".* load config " + q(missing) + ": open " + q(missing) + ": no such file or directory"},
      {{"--polkit-rules", good},
       0,
       true,
       "// Drawn by tarnwick --polkit-rules from " + q(good) + R"(\.)"},
      {{"--polkit-rules", bad},
       1,
       false,
       ".* load config " + q(bad) + ": server.token must be set in config"},
      // Only a first argument that begins with "--" changed meaning.
      {{"--bogus"}, 1, false, R"(tarnwick: unknown flag "--bogus")"},
      {{"--"}, 1, false, R"(tarnwick: unknown flag "--")"},
      {{"--help=yes"}, 1, false, R"(tarnwick: unknown flag "--help=yes")"},
      {{"./--bogus"},
       1,
       false,
       ".* load config ./--bogus: open ./--bogus: no such file or directory"},
      {{"-h"}, 1, false, ".* load config -h: open -h: no such file or directory"},
      {{missing, "--help"}, 1, false, ".* load config " + q(missing) + ": open .*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ServerProcess::Options o;
    o.args = c.args;
    o.waitListening = false;
    ServerProcess p(o);
    // A wrong status ends the whole test, as the streams would then be held against the wrong
    // expectation. A wrong first line only marks the row, and the loop goes on.
    ASSERT_EQ(p.wait(10s), c.status) << p.err();
    const std::string shown = c.onStdout ? p.out() : p.err();
    EXPECT_TRUE(std::regex_match(firstLine(shown), std::regex(c.first))) << shown;
    // A run that succeeds must say nothing on the error stream, so a warning that begins to appear
    // for kGood fails here too.
    if (c.onStdout && c.status == 0) {
      EXPECT_EQ(p.err(), "");
    }
  }
}

TEST(CommandLine, WarningsDoNotFailTheCheck) {
  TempDir dir;
  // Two things draw a warning here, the one-character token and an address that binds every
  // interface. Only the first line of standard error is compared, so the order, token first, is
  // part of what is tested.
  const std::string path = dir.write("warn.toml", "[server]\nlisten = ':8080'\ntoken = 'x'\n");
  ::chmod(path.c_str(), 0600);
  ServerProcess::Options o;
  o.args = {"--check-config", path};
  o.waitListening = false;
  ServerProcess p(o);
  ASSERT_EQ(p.wait(10s), 0);
  EXPECT_EQ(p.out(), path + ": configuration is valid\n");
  EXPECT_EQ(firstLine(p.err()), "warning: " + path +
                                    ": server.token has 1 characters; use at least 16 (tarnwick "
                                    "--generate-token makes one)");
}

TEST(CommandLine, UnknownFlagListsTheFlags) {
  ServerProcess::Options o;
  o.args = {"--config"};
  o.waitListening = false;
  ServerProcess p(o);
  ASSERT_EQ(p.wait(10s), 1);
  EXPECT_EQ(p.out(), "");
  for (const char* flag :
       {"--help", "--version", "--check-config", "--polkit-rules", "--generate-token"})
    EXPECT_NE(p.err().find(flag), std::string::npos) << flag;
}

TEST(CommandLine, FlagsWithoutConfigUseThePathRule) {
  TempDir dir;
  const std::string good = dir.write("good.toml", kGood);
  for (const char* flag : {"--check-config", "--polkit-rules"}) {
    SCOPED_TRACE(flag);
    ServerProcess::Options o;
    o.args = {flag};
    // With no path on the command line the file is found through TARNWICK_CONFIG. Both flags name
    // the file in what they print, which shows that the variable was followed.
    o.env = {{"TARNWICK_CONFIG", good}};
    o.waitListening = false;
    ServerProcess p(o);
    ASSERT_EQ(p.wait(10s), 0) << p.err();
    EXPECT_NE(p.out().find(good), std::string::npos) << p.out();
  }
}

TEST(CommandLine, TokensAreFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    ServerProcess::Options o;
    o.args = {"--generate-token"};
    o.waitListening = false;
    ServerProcess p(o);
    ASSERT_EQ(p.wait(10s), 0);
    seen.insert(p.out());
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(CommandLine, PolkitRulesWrittenToAFile) {
  TempDir dir;
  const std::string good = dir.write("good.toml", kGood + "[services]\nmanaged = ['a.service']\n");
  const std::string rules = dir.path() + "/50-tarnwick.rules";
  ServerProcess::Options o;
  o.args = {"--polkit-rules", good, rules};
  o.waitListening = false;
  ServerProcess p(o);
  ASSERT_EQ(p.wait(10s), 0) << p.err();
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(readFile(rules).find("\"a.service\": [\"restart\", \"start\", \"stop\"]"),
            std::string::npos);

  // The options are copied so that only the arguments differ from the run that worked. The
  // target's directory does not exist, and the error names a file in it that begins with a dot:
  // the text goes to a temporary neighbour of the target first.
  ServerProcess::Options o2 = o;
  o2.args = {"--polkit-rules", good, dir.path() + "/no/such/dir/x.rules"};
  ServerProcess p2(o2);
  ASSERT_EQ(p2.wait(10s), 1);
  EXPECT_TRUE(std::regex_match(
      firstLine(p2.err()),
      std::regex(".* write polkit rules: create .*/no/such/dir/\\..*: no such file or directory")))
      << p2.err();
}

// Names that begin with a dot are kept, except "." and "..", so a temporary file left behind shows
// up. readdir promises no order, so comparing with more than one name would need a sort.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  ::closedir(d);
  return out;
}

TEST(WriteFileAtomically, ReplacesWholeAndLeavesAnUnchangedFileAlone) {
  TempDir dir;
  // The mode starts at 0600 so that the 0644 found afterwards can only come from the function, not
  // from the file it replaced.
  const std::string path = dir.write("x.rules", "old\n");
  ::chmod(path.c_str(), 0600);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto replaced = cli::writeFileAtomically(path, "new\n");
  ASSERT_TRUE(replaced.ok());
  EXPECT_TRUE(replaced.value());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(readFile(path), "new\n");
  EXPECT_NE(after.st_ino, before.st_ino);   // renamed over, not rewritten in place
  EXPECT_EQ(after.st_mode & 07777, 0644u);  // polkitd reads it as its own user
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"x.rules"});

  // The same content again: no rename, so polkit has nothing to reload.
  auto again = cli::writeFileAtomically(path, "new\n");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value());
  struct stat unchanged {};
  ASSERT_EQ(::stat(path.c_str(), &unchanged), 0);
  EXPECT_EQ(unchanged.st_ino, after.st_ino);

  // A relative name lands in the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process. It is put back before st is checked,
  // because a failed ASSERT returns at once and later tests would run in the wrong directory.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto st = cli::writeFileAtomically("y.rules", "y\n");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(readFile(dir.path() + "/y.rules"), "y\n");
}

// The temporary file is needed only during the load. A function that returns a value cannot use
// ASSERT, so EXPECT records a failure and a default Config comes back, which spares the caller the
// value of a failed result.
config::Config load(const std::string& toml) {
  TempDir dir;
  auto cfg = config::load(dir.write("c.toml", toml));
  EXPECT_TRUE(cfg.ok()) << cfg.error().text();
  return cfg ? cfg.value() : config::Config{};
}

TEST(ConfigWarnings, WhatIsProbablyAMistake) {
  // Exactly 16 characters, the fewest that draw no token warning; the row for a short token has
  // 15.
  const std::string token = "token = 'sixteen-chars-ok'\n";
  struct Case {
    std::string name;
    std::string toml;
    // Handed to configWarnings as a number, so the mode of the file that load writes plays no
    // part.
    unsigned mode;
    std::vector<std::string> warnings;  // each a part of one warning, in order
  };
  // Several rows sit on the two sides of a limit. Mode 0640 is quiet and 0604 warns, because
  // reading by others is what counts; port 1024 is quiet and 1023 warns. An empty listen gives two
  // warnings, one for the interfaces and one for port 80. Unit names are reported for services,
  // then timers, then restart services, although the file has the packages first, while unknown
  // keys follow the file. ".service" counts as having no suffix, as nothing stands before the dot.
  const Case cases[] = {
      {"clean",
       "[server]\nlisten = '127.0.0.1:8080'\n" + token +
           "[packages]\nmanaged = ['nginx']\n[packages.restartServices]\nnginx = "
           "'nginx.service'\n[services]\nmanaged = ['nginx.service', 'echo@a.service']\n"
           "[timers]\nmanaged = ['logrotate.timer']\n",
       0640,
       {}},
      {"keys matched as the loader matches them are known",
       "[Server]\nLISTEN = '127.0.0.1:8080'\nToken = 'sixteen-chars-ok'\n"
       "readtoken = 'another-sixteen-chars'\nBusConnections = 40\n[packages]\n"
       "restartservices = {}\n",
       0600,
       {}},
      {"the limits are known keys",
       "[server]\nlisten = '127.0.0.1:8080'\n" + token +
           "busConnections = 8\nmaxConnections = 64\nmaxConnectionsPerAddress = 16\n",
       0600,
       {}},
      {"unknown keys and sections, in file order",
       "[server]\nlisten = '127.0.0.1:8080'\nport = 80\n" + token +
           "[extra]\n[timers]\nmanged = []\n",
       0600,
       {"unknown key server.port (line 3) is ignored", "unknown section extra (line 5) is ignored",
        "unknown key timers.manged (line 7) is ignored"}},
      {"short token",
       "[server]\nlisten = '127.0.0.1:8080'\ntoken = 'fifteen-chars-x'\n",
       0600,
       {"server.token has 15 characters; use at least 16"}},
      {"short read token",
       "[server]\nlisten = '127.0.0.1:8080'\n" + token + "readToken = 'watch'\n",
       0600,
       {"server.readToken has 5 characters; use at least 16"}},
      {"readable by others",
       "[server]\nlisten = '127.0.0.1:8080'\n" + token,
       0604,
       {"readable by every user"}},
      {"default listen binds all", "[server]\n" + token, 0600, {"\":8080\" binds every interface"}},
      {"empty listen is port 80 on all",
       "[server]\nlisten = ''\n" + token,
       0600,
       {"\"\" binds every interface", "\"\" uses port 80, below 1024"}},
      {"IPv4 any", "[server]\nlisten = '0.0.0.0:8080'\n" + token, 0600, {"binds every interface"}},
      {"IPv6 any", "[server]\nlisten = '[::]:8080'\n" + token, 0600, {"binds every interface"}},
      {"IPv6 loopback", "[server]\nlisten = '[::1]:8080'\n" + token, 0600, {}},
      {"named low port",
       "[server]\nlisten = '127.0.0.1:http'\n" + token,
       0600,
       {"uses port 80, below 1024"}},
      {"port 1023", "[server]\nlisten = '127.0.0.1:1023'\n" + token, 0600, {"uses port 1023"}},
      {"port 1024", "[server]\nlisten = '127.0.0.1:1024'\n" + token, 0600, {}},
      {"unusable listen is the server's to report",
       "[server]\nlisten = 'nonsense'\n" + token,
       0600,
       {}},
      {"unit names without a suffix",
       "[server]\nlisten = '127.0.0.1:8080'\n" + token +
           "[packages]\nmanaged = ['nginx']\n[packages.restartServices]\nnginx = 'nginx'\n"
           "[services]\nmanaged = ['ssh', '.service']\n[timers]\nmanaged = ['logrotate']\n",
       0600,
       {"services.managed names \"ssh\" without a unit suffix",
        "services.managed names \".service\" without a unit suffix",
        "timers.managed names \"logrotate\" without a unit suffix",
        "packages.restartServices.nginx names \"nginx\" without a unit suffix"}},
      {"restart key not managed",
       "[server]\nlisten = '127.0.0.1:8080'\n" + token +
           "[packages]\nmanaged = ['nginx']\n[packages.restartServices]\n'open ssh' = "
           "'ssh.service'\n",
       0600,
       {"packages.restartServices.\"open ssh\" is never used: \"open ssh\" is not in "
        "packages.managed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cli::configWarnings(load(c.toml), c.toml, c.mode);
    ASSERT_EQ(got.size(), c.warnings.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NE(got[i].find(c.warnings[i]), std::string::npos) << got[i];
  }
}

TEST(PolkitRules, NamesThatCannotBreakOutOfTheRule) {
  config::Config cfg;
  cfg.server.token = "x";
  // A quote and a backslash can be escaped, so that name stays. The names with a non-ASCII letter
  // or a tab are left out whole, not cleaned up.
  cfg.services.managed = {"we\"ird\\.service", "caf\xc3\xa9.service", "tab\t.service",
                          "ok.service"};
  cfg.packages.managed = {"p\"kg"};
  cfg.packages.restartServices = {{"p\"kg", "ok.service"}, {"unmanaged", "other.service"}};
  // Were the newline kept, the rules file's first comment would end at x.toml and the rest of the
  // path would be read as script.
  std::string rules = cli::polkitRules(cfg, "/etc/x.toml\n}); polkit.addRule(evil");
  // A line break in the source path stays inside the comment.
  EXPECT_EQ(firstLine(rules),
            "// Drawn by tarnwick --polkit-rules from /etc/x.toml?}); "
            "polkit.addRule(evil.");
  EXPECT_NE(rules.find(R"("we\"ird\\.service": ["restart", "start", "stop"])"), std::string::npos);
  EXPECT_NE(rules.find(R"(var packages = ["p\"kg"];)"), std::string::npos);
  // No unit or package name has such bytes, so they can only stand for another name.
  EXPECT_EQ(rules.find("caf"), std::string::npos);
  EXPECT_EQ(rules.find("tab"), std::string::npos);
  // A restart for a package that is not managed is never sent.
  EXPECT_EQ(rules.find("other.service"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::testing
