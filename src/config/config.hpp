// The configuration record, read once from one TOML file at start.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tarnwick::config {

struct ServerConfig {
  std::string Listen = ":8080";
  std::string Token;
  // Optional: accepted for the GET routes only, so that a watcher such as a
  // metrics scraper can read everything and change nothing. Empty: none.
  std::string ReadToken;
  // The most system bus connections open at once for requests, half of them
  // for PackageKit and half for systemd (those beyond wait for one); well
  // under the bus daemon's 256 per user.
  std::int64_t BusConnections = 32;
  // The most connections open at once, and from one client address; 0: the
  // soft limit on open files less what the program needs besides, and half
  // of that.
  std::int64_t MaxConnections = 0;
  std::int64_t MaxConnectionsPerAddress = 0;
};

struct PackagesConfig {
  std::vector<std::string> Managed;
  // Package name to the unit restarted after that package was updated.
  std::map<std::string, std::string> RestartServices;
};

struct ServicesConfig {
  std::vector<std::string> Managed;
};

struct TimersConfig {
  std::vector<std::string> Managed;
};

struct Config {
  ServerConfig Server;
  PackagesConfig Packages;
  ServicesConfig Services;
  TimersConfig Timers;
};

// TARNWICK_CONFIG when set and not empty, else "/etc/tarnwick/tarnwick.toml".
std::string DefaultPath();

// Reads and parses the file; the error texts are the ones the operator sees.
Result<Config> Load(const std::string& path);

}  // namespace tarnwick::config
