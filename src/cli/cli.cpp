/*
 * Runs the command-line flags that do one job and exit. dispatch() looks at the first argument
 * only: a flag goes to its function, whose return value is the exit status, and the rest becomes
 * that function's arguments. Results go to stdout, while errors and warnings go to stderr, so that
 * printed rules or a token can be redirected without them. The functions that need a configuration
 * share one way to find the path and to report a failed load.
 */
#include "cli/cli.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/checks.hpp"
#include "cli/polkit_rules.hpp"
#include "cli/token.hpp"
#include "config/config.hpp"
#include "config/text.hpp"
#include "log/stderr.hpp"
#include "util/version.hpp"

namespace tarnwick::cli {

namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick [CONFIG]\n"
    "       tarnwick FLAG [ARGUMENTS]\n"
    "\n"
    "Serves the API and the dashboard with the configuration file CONFIG, else the\n"
    "one named by $TARNWICK_CONFIG, else /etc/tarnwick/tarnwick.toml. Write a CONFIG\n"
    "whose name begins with \"--\" as ./--name.\n"
    "\n"
    "Flags (CONFIG defaults as above):\n"
    "  --help                          print this text\n"
    "  --version                       print the version\n"
    "  --check-config [CONFIG]         load CONFIG as the server does (exit status 0 or 1)\n"
    "                                  and warn about what is probably a mistake\n"
    "  --polkit-rules [CONFIG [FILE]]  print the polkit rule that allows the service user\n"
    "                                  what CONFIG's allow-lists name, or replace FILE with it\n"
    "  --generate-token                print a new random token for server.token\n";

// Flushed each time, so that lines written to stdout and stderr appear in the order of the calls
// even when stdout is a pipe.
void put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// The start-up logger's form, so that a checked file fails as start-up would.
void logLine(const std::string& message) {
  put(stderr, log::standardLine(message));
}

std::string pathArg(const std::vector<std::string>& args) {
  return args.empty() ? config::defaultPath() : args[0];
}

// Reports the failure itself; callers only turn an empty result into exit status 1.
Result<config::Config> load(const std::string& path) {
  auto cfg = config::load(path);
  if (!cfg) logLine("load config " + path + ": " + cfg.error().text());
  return cfg;
}

int checkConfig(const std::vector<std::string>& args) {
  const std::string path = pathArg(args);
  auto cfg = load(path);
  if (!cfg) return 1;
  // Read a second time because the loaded Config no longer tells which keys were passed over. If
  // this read fails, the text is empty and no unknown keys are reported.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  struct stat st {};
  // A failed stat gives mode 0, which only silences the warning about a readable file. The mask
  // drops the file type bits.
  unsigned mode = ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  // Warnings do not change the exit status: a file that loads gives 0.
  for (const auto& w : configWarnings(cfg.value(), text.str(), mode))
    put(stderr, "warning: " + path + ": " + w + "\n");
  put(stdout, path + ": configuration is valid\n");
  return 0;
}

int runPolkitRules(const std::vector<std::string>& args) {
  const std::string path = pathArg(args);
  auto cfg = load(path);
  if (!cfg) return 1;
  std::string rules = polkitRules(cfg.value(), path);
  // FILE is the second argument, so it can be given only together with CONFIG; without it the rule
  // is printed and nothing is installed.
  if (args.size() < 2) {
    put(stdout, rules);
    return 0;
  }
  // The five seconds limit the wait for polkit's announcement, not the write. Running out of them
  // prints a warning and still exits with 0.
  if (auto st = installPolkitRules(args[1], rules, std::chrono::seconds(5)); !st) {
    logLine("write polkit rules: " + st.error().text());
    return 1;
  }
  return 0;
}

int runGenerateToken() {
  auto token = generateToken();
  if (!token) {
    logLine("generate token: " + token.error().text());
    return 1;
  }
  put(stdout, token.value() + "\n");
  return 0;
}

}  // namespace

// nullopt means that nothing was run and the caller should serve; a value means that the work is
// done, even when it is 0.
std::optional<int> dispatch(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view flag = argv[1];
  // Anything else is a configuration path, as it always was.
  if (!flag.starts_with("--")) return std::nullopt;
  // Starts after the flag, so args[0] is CONFIG and args[1] is FILE.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (flag == "--help") {
    put(stdout, kUsage);
    return 0;
  }
  if (flag == "--version") {
    put(stdout, "tarnwick " + std::string(util::kVersion) + "\n");
    return 0;
  }
  if (flag == "--check-config") return checkConfig(args);
  if (flag == "--polkit-rules") return runPolkitRules(args);
  if (flag == "--generate-token") return runGenerateToken();
  // The flag is quoted with escapes because it is arbitrary input that goes to a terminal.
  put(stderr,
      "tarnwick: unknown flag " + config::quoteWithEscapes(flag) + "\n\n" + std::string(kUsage));
  return 1;
}

}  // namespace tarnwick::cli
