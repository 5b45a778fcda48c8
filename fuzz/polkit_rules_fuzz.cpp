// The polkit rule drawn from allow-lists of any names and from any source
// path: read back with a reader of JavaScript's string literals written here,
// the rule's units and packages are exactly the printable names the lists
// allow, with the verbs each may have; everything around them is the rule of
// empty lists, so no name can end a literal or a comment and write code of
// its own; and the rule grows with the names, two bytes for each at most
// and a fixed amount for each entry.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "check.hpp"
#include "cli/polkit_rules.hpp"

namespace {

using tarnwick::fuzz::check;
namespace config = tarnwick::config;

bool printable(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// The string literal at text[at] (a double quote), unescaped; `at` goes past it.
std::string literal(std::string_view text, std::size_t& at) {
  check(at < text.size() && text[at] == '"', "a literal expected", text.substr(at, 80));
  std::string out;
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    check(text[at] != '\n', "a line break in a literal");
    if (text[at] == '\\') {
      check(at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\'),
            "an escape other than \\\" and \\\\", text.substr(at, 80));
      ++at;
    }
    out += text[at];
  }
  check(at < text.size(), "a literal without its end");
  ++at;
  return out;
}

// A list of literals at text[at] ("[" ... "]"), `at` past it.
std::set<std::string> list(std::string_view text, std::size_t& at) {
  check(text[at] == '[', "a list expected", text.substr(at, 80));
  std::set<std::string> out;
  for (++at; text[at] != ']';) {
    if (text.substr(at, 2) == ", ") at += 2;
    check(out.insert(literal(text, at)).second, "a name twice in a list");
  }
  ++at;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  config::Config cfg;
  std::size_t given = 0;
  std::size_t entries = 0;
  auto name = [&] {
    std::string n = in.ConsumeRandomLengthString(32);
    given += n.size();
    ++entries;
    return n;
  };
  const std::string source = name();
  while (in.remaining_bytes() > 0 && entries < 64) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        cfg.Services.Managed.push_back(name());
        break;
      case 1:
        cfg.Timers.Managed.push_back(name());
        break;
      case 2:
        cfg.Packages.Managed.push_back(name());
        break;
      default: {
        // Mostly for a package of the list, sometimes not.
        std::string package = in.ConsumeBool() && !cfg.Packages.Managed.empty()
                                  ? cfg.Packages.Managed.back()
                                  : name();
        cfg.Packages.RestartServices[package] = name();
      }
    }
  }

  // What the rule must allow, from the lists.
  std::map<std::string, std::set<std::string>> units;
  std::set<std::string> packages;
  for (const auto& u : cfg.Services.Managed)
    if (printable(u)) units[u].insert({"restart", "start", "stop"});
  for (const auto& u : cfg.Timers.Managed)
    if (printable(u)) units[u].insert({"start", "stop"});
  for (const auto& p : cfg.Packages.Managed)
    if (printable(p)) packages.insert(p);
  for (const auto& [p, u] : cfg.Packages.RestartServices)
    if (packages.count(p) && printable(u)) units[u].insert("restart");

  const std::string rule = tarnwick::cli::PolkitRules(cfg, source);
  const std::string empty = tarnwick::cli::PolkitRules(config::Config{}, "x");
  check(rule.size() <= empty.size() + 2 * given + 64 * entries, "a rule out of proportion",
        std::to_string(rule.size()));

  // The header's first line names the source, on one line.
  const std::string_view text = rule;
  const auto first = text.find('\n');
  check(text.starts_with("// Drawn by tarnwick --polkit-rules from "), "the header");
  const std::string_view rest = text.substr(first + 1);
  const std::string_view emptyRest = std::string_view(empty).substr(empty.find('\n') + 1);

  // The units, one entry a line, then the rest as the empty lists have it.
  const std::string_view open = "  var units = {\n";
  const auto u = rest.find(open);
  check(u != std::string_view::npos, "no units");
  check(rest.substr(0, u + open.size()) == emptyRest.substr(0, u + open.size()),
        "the rule before its units");
  std::size_t at = u + open.size();
  std::map<std::string, std::set<std::string>> gotUnits;
  while (rest.substr(at, 4) == "    ") {
    at += 4;
    std::string unit = literal(rest, at);
    check(rest.substr(at, 2) == ": ", "a unit without its verbs");
    at += 2;
    auto verbs = list(rest, at);
    check(rest.substr(at, 2) == ",\n", "a unit's line without its end");
    at += 2;
    check(gotUnits.emplace(std::move(unit), std::move(verbs)).second, "a unit twice");
  }
  check(gotUnits == units, "units other than the lists allow");
  const std::string_view between = "  };\n  var packages = ";
  check(rest.substr(at, between.size()) == between, "the rule between units and packages");
  at += between.size();
  check(list(rest, at) == packages, "packages other than the list allows");
  const auto emptyTail = emptyRest.substr(emptyRest.find("var packages = []") + 17);
  check(rest.substr(at) == emptyTail, "the rule after its packages");
  return 0;
}
