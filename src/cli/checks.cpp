/*
 * Collects warnings about a configuration that has already loaded. Two sources are used: the
 * parsed Config for values, and the raw text for keys that left no trace in it. Each check appends
 * finished sentences to one shared vector, so their order in configWarnings is the order the
 * operator sees. No check fails the configuration; one that cannot judge its input adds nothing.
 */
#include "cli/checks.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "config/text.hpp"

namespace tarnwick::cli {

namespace {

// One table of the file and the keys it may hold. The views point at string literals, so nothing
// here owns text.
struct Section {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// Has to follow the loader: a key it learns to read but that is missing here would be reported as
// ignored.
const std::array<Section, 4> kSections{{
    {"server",
     {"listen", "token", "readToken", "busConnections", "maxConnections",
      "maxConnectionsPerAddress"}},
    {"packages", {"managed", "restartServices"}},
    {"services", {"managed"}},
    {"timers", {"managed"}},
}};

// The line is kept apart from the text so that the findings can be sorted before it is written
// into them.
struct Found {
  std::size_t line;
  std::string text;
};

std::string at(std::size_t line) {
  return line > 0 ? " (line " + std::to_string(line) + ")" : "";
}

// Keys the loader passes over without a word, matched the way it matches them.
void unknownKeys(const toml::table& root, std::vector<std::string>& out) {
  std::vector<Found> found;
  for (const auto& [key, node] : root) {
    // The bindings are captured by name (clang 14: docs/ARCHITECTURE.md).
    auto section = std::find_if(kSections.begin(), kSections.end(), [&key = key](const Section& s) {
      // A plain comparison would report spellings that the loader accepts.
      return config::foldMatch(key.str(), s.name);
    });
    // One warning covers the whole section; its inner keys are not looked at.
    if (section == kSections.end()) {
      found.push_back({key.source().begin.line,
                       "unknown section " + config::joinKey({std::string(key.str())})});
      continue;
    }
    const auto* tbl = node.as_table();
    // A known section name with a plain value has no keys to check.
    if (tbl == nullptr) continue;
    for (const auto& [inner, value] : *tbl) {
      bool known = std::any_of(
          section->keys.begin(), section->keys.end(),
          [&inner = inner](auto field) { return config::foldMatch(inner.str(), field); });
      if (!known)
        found.push_back(
            {inner.source().begin.line,
             "unknown key " + config::joinKey({std::string(key.str()), std::string(inner.str())})});
    }
  }
  // In the order of the file, which is how the operator reads it.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.line < b.line; });
  // Sorted by line because a toml::table iterates by key, not by position in the file.
  for (auto& f : found) out.push_back(f.text + at(f.line) + " is ignored");
}

bool hasUnitSuffix(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kSuffixes{
      ".service",   ".socket", ".target", ".timer", ".path",  ".mount",
      ".automount", ".swap",   ".slice",  ".scope", ".device"};
  return std::any_of(kSuffixes.begin(), kSuffixes.end(), [&](std::string_view s) {
    // The name must be longer than the suffix: ".service" alone names no unit.
    return name.size() > s.size() && name.ends_with(s);
  });
}

struct ListenAddress {
  std::string host;
  std::string port;
};

// Host and port as the server splits them; nullopt when it would refuse them.
std::optional<ListenAddress> splitListen(const std::string& listen) {
  // An empty address stands for ":http", which is all interfaces on the HTTP port.
  const std::string addr = listen.empty() ? ":http" : listen;
  if (addr.front() == '[') {
    auto close = addr.find(']');
    // The bracket must be followed by a colon: "[::1]" ends at its bracket and is refused.
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return std::nullopt;
    // For "[::1]:8080" the bracket is at 4: the host is the 3 characters from 1, "::1", and the
    // port starts at 6.
    return ListenAddress{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  // The last colon splits, so ":8080" gives an empty host, which the caller reads as every
  // interface.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return ListenAddress{addr.substr(0, colon), addr.substr(colon + 1)};
}

// Goes through getaddrinfo so that service names work as well as numbers: "http" gives 80. An
// empty port becomes 0, and a name the system does not know gives nullopt.
std::optional<int> portNumber(const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &found) != 0)
    return std::nullopt;
  // The hints ask for IPv4 only, which is what makes this cast valid. The port is stored in
  // network byte order.
  int n = ntohs(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port);
  ::freeaddrinfo(found);
  return n;
}

void listenWarnings(const std::string& listen, std::vector<std::string>& out) {
  auto addr = splitListen(listen);
  if (!addr) return;  // the server reports it when it starts
  const std::string shown = config::quoteWithEscapes(listen);
  if (addr->host.empty() || addr->host == "0.0.0.0" || addr->host == "::")
    out.push_back("server.listen " + shown +
                  " binds every interface; listen on 127.0.0.1 and put a TLS reverse proxy in "
                  "front to reach it from other machines");
  auto port = portNumber(addr->port);
  // Port 0 lets the kernel choose a free port, so it is not a privileged one.
  if (port && *port > 0 && *port < 1024)
    out.push_back("server.listen " + shown + " uses port " + std::to_string(*port) +
                  ", below 1024: the packaged service has no capabilities, so the bind fails");
}

// The names are only compared as text; systemd is not asked whether the units exist.
void unitWarnings(const config::Config& cfg, std::vector<std::string>& out) {
  auto check = [&](const std::string& where, const std::string& name) {
    if (!hasUnitSuffix(name))
      out.push_back(where + " names " + config::quoteWithEscapes(name) +
                    " without a unit suffix such as .service or .timer; systemd will not find it");
  };
  for (const auto& n : cfg.services.managed) check("services.managed", n);
  for (const auto& n : cfg.timers.managed) check("timers.managed", n);
  const auto& managed = cfg.packages.managed;
  for (const auto& [pkg, unit] : cfg.packages.restartServices) {
    const std::string where = config::joinKey({"packages", "restartServices", pkg});
    check(where, unit);
    // Compared exactly, so a different letter case counts as not managed.
    if (std::find(managed.begin(), managed.end(), pkg) == managed.end())
      out.push_back(where + " is never used: " + config::quoteWithEscapes(pkg) +
                    " is not in packages.managed");
  }
}

}  // namespace

std::vector<std::string> configWarnings(const config::Config& cfg, const std::string& text,
                                        unsigned mode) {
  std::vector<std::string> out;
  std::string_view doc = text;
  // Drops a UTF-8 byte order mark, three bytes, from the view only; `text` itself stays as it was.
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  try {
    // The parse is finished before `out` is touched, so a text that does not parse adds no partial
    // findings.
    unknownKeys(toml::parse(doc), out);
  } catch (const std::exception&) {
    // The loader accepted the text; a reader that disagrees only costs this check.
  }
  auto shortToken = [&](const char* key, const std::string& token) {
    // Counts bytes: a token of 15 is warned about, one of 16 is not.
    if (token.size() < 16)
      out.push_back(std::string(key) + " has " + std::to_string(token.size()) +
                    " characters; use at least 16 (tarnwick --generate-token makes one)");
  };
  shortToken("server.token", cfg.server.token);
  // An empty read token is not held to the length, while an empty server.token is.
  if (!cfg.server.readToken.empty()) shortToken("server.readToken", cfg.server.readToken);
  // Only the read bit for others counts: 0644 warns, 0640 does not. A mode of 0 also passes
  // without a warning.
  if (mode & 0004)
    out.push_back(
        "the file is readable by every user of this machine, and the token is a secret "
        "(chmod o-r)");
  listenWarnings(cfg.server.listen, out);
  unitWarnings(cfg, out);
  return out;
}

}  // namespace tarnwick::cli
