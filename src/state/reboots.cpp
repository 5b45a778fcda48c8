/*
 * Combines two sources of pending reboots into one answer: a marker file with an optional package
 * list beside it, read afresh on each call, and the package names collected in memory from
 * finished jobs. The names sit behind a mutex, and readers get a copy, so no lock is held while
 * files are read or lists merged.
 */
#include "state/reboots.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace tarnwick::state {

namespace {

constexpr std::size_t kListLimit = 64 * 1024;

void addOnce(std::vector<std::string>& list, std::string name) {
  if (name.empty() || std::find(list.begin(), list.end(), name) != list.end()) return;
  list.push_back(std::move(name));
}

}  // namespace

void RebootNotes::requireReboot(const std::string& package) {
  std::lock_guard lock(mu_);
  addOnce(packages_, package);
}

void RebootNotes::noteEnded(const Job& job) {
  if (job.state != JobState::Finished) return;
  for (const auto& p : job.rebootPackages) requireReboot(p);
}

std::vector<std::string> RebootNotes::packages() const {
  std::lock_guard lock(mu_);
  return packages_;
}

std::string rebootMarkerPath() {
  const char* path = std::getenv("TARNWICK_REBOOT_REQUIRED");
  return path && *path ? path : "/run/reboot-required";
}

RebootState readRebootState(const std::string& markerPath, const RebootNotes& notes) {
  RebootState state;
  // Being able to open the marker is the whole test: its content is not read, and one that cannot
  // be opened counts as absent.
  state.required = std::ifstream(markerPath).is_open();
  // A list left without its marker names no reboot that is still due.
  if (std::ifstream list(markerPath + ".pkgs"); state.required && list.is_open()) {
    std::string buf(kListLimit, '\0');
    list.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.resize(static_cast<std::size_t>(list.gcount()));
    // A line cut by the limit is left out rather than shown half.
    if (buf.size() == kListLimit) buf.erase(buf.find_last_of('\n') + 1);
    std::size_t start = 0;
    while (start < buf.size()) {
      auto end = buf.find('\n', start);
      if (end == std::string::npos) end = buf.size();
      std::string line = buf.substr(start, end - start);
      // On a line of blanks only, find_first_not_of gives npos and this clears the line; the next
      // erase then starts at npos + 1, which is 0, and addOnce drops the empty name.
      line.erase(0, line.find_first_not_of(" \t\r"));
      line.erase(line.find_last_not_of(" \t\r") + 1);
      addOnce(state.packages, std::move(line));
      start = end + 1;
    }
  }
  auto noted = notes.packages();
  // A noted package requires a reboot even where the host left no marker.
  if (!noted.empty()) state.required = true;
  for (auto& p : noted) addOnce(state.packages, std::move(p));
  return state;
}

}  // namespace tarnwick::state
