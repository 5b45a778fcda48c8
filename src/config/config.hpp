// The configuration record, read once from one TOML file at start.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tarnwick::config {

struct ServerConfig {
  std::string listen = ":8080";
  std::string token;
  // Optional: accepted for the GET routes only, so that a watcher such as a
  // metrics scraper can read everything and change nothing. Empty: none.
  std::string readToken;
  // The most system bus connections open at once for requests, half of them
  // for PackageKit and half for systemd (those beyond wait for one); well
  // under the bus daemon's 256 per user.
  std::int64_t busConnections = 32;
  // The most connections open at once, and from one client address; 0: the
  // soft limit on open files less what the program needs besides, and half
  // of that.
  std::int64_t maxConnections = 0;
  std::int64_t maxConnectionsPerAddress = 0;
};

struct PackagesConfig {
  std::vector<std::string> managed;
  // Package name to the unit restarted after that package was updated.
  std::map<std::string, std::string> restartServices;
};

struct ServicesConfig {
  std::vector<std::string> managed;
};

struct TimersConfig {
  std::vector<std::string> managed;
};

struct Config {
  ServerConfig server;
  PackagesConfig packages;
  ServicesConfig services;
  TimersConfig timers;
};

// TARNWICK_CONFIG when set and not empty, else "/etc/tarnwick/tarnwick.toml".
std::string defaultPath();

// Reads and parses the file; the error texts are the ones the operator sees.
Result<Config> load(const std::string& path);

}  // namespace tarnwick::config
