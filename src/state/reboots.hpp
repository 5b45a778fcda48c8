// The reboots the host asks for: its own marker, and what finished jobs asked.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "state/jobs.hpp"

namespace tarnwick::state {

// Reboots that finished update jobs asked for (PackageKit's RequireRestart
// "system" or "security-system"; a session or an application restarts
// without one); kept for the process's life, as the need lasts until a reboot.
class RebootNotes {
 public:
  void requireReboot(const std::string& package);
  // A job's hook (JobTable::addOnEnd): notes the packages of a finished job
  // that asked for a reboot. A failed or lost job is not taken at its word.
  void noteEnded(const Job& job);
  std::vector<std::string> packages() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> packages_;
};

// The reboot marker that Debian's packages leave ("/run/reboot-required") and
// beside it the list of the packages that asked (".pkgs"). The environment
// variable TARNWICK_REBOOT_REQUIRED names another marker, for a server that
// sees the host's /run elsewhere.
std::string rebootMarkerPath();

struct RebootState {
  bool required = false;
  std::vector<std::string> packages;  // in the order named, each once
};

// The marker and its list (read at most 64 KiB of it) with the noted reboots.
// Blocks on the files: not for a thread that serves requests.
RebootState readRebootState(const std::string& markerPath, const RebootNotes& notes);

}  // namespace tarnwick::state
