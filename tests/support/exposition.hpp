// Reading the metrics text back in tests: each sample line by its series.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace tarnwick::testing {

// Sample lines by series (name and labels, as written), the value as written.
inline std::map<std::string, std::string> exposedSamples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto blank = line.rfind(' ');
    out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

}  // namespace tarnwick::testing
