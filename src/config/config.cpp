#include "config/config.hpp"

#include <cstdlib>

namespace tarnwick::config {

std::string DefaultPath() {
  const char* env = std::getenv("TARNWICK_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/tarnwick/tarnwick.toml";
}

Result<Config> Load(const std::string& path) {
  (void)path;
  return Error("not implemented");
}

}  // namespace tarnwick::config
