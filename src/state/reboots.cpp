#include "state/reboots.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "api/json.hpp"
#include "api/packages.hpp"
#include "api/reply.hpp"
#include "async/pool.hpp"
#include "systemd/host.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;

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
      line.erase(0, line.find_first_not_of(" \t\r"));
      line.erase(line.find_last_not_of(" \t\r") + 1);
      addOnce(state.packages, std::move(line));
      start = end + 1;
    }
  }
  auto noted = notes.packages();
  if (!noted.empty()) state.required = true;
  for (auto& p : noted) addOnce(state.packages, std::move(p));
  return state;
}

asio::awaitable<void> HostHandler::operator()(http::Request& req, http::Response& resp) {
  auto host = co_await dbus::ReadHostIdentity(updatesDeadline(req));
  if (!host) {
    writeError(resp, "systemd unavailable: " + host.error().text(), 503);
    co_return;
  }
  // Even /run may block (a stalled mount, a FUSE file): read on the pool.
  auto read = [notes = notes_, path = rebootMarkerPath()] { return readRebootState(path, *notes); };
  RebootState none;
  auto reboot = co_await async::onPool(app_.fileExecutor(), std::move(read), std::move(none));
  auto fetched = app_.updates().storedAt();
  std::uint64_t fetchedMicros = 0;
  if (fetched != std::chrono::system_clock::time_point{})
    fetchedMicros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(fetched.time_since_epoch()).count());

  JsonWriter w(256);
  w.beginObject();
  w.key("hostname").string(host->Hostname);
  w.key("operatingSystem").string(host->OperatingSystem);
  w.key("kernel").string(host->Kernel);
  w.key("bootTimestamp").u64(host->BootTimestamp);
  w.key("rebootRequired").boolean(reboot.required);
  w.key("rebootPackages").beginArray();
  for (const auto& p : reboot.packages) w.string(p);
  w.endArray();
  w.key("updatesFetchedTimestamp").u64(fetchedMicros);
  w.endObject();
  writeJSON(resp, w.str());
}

}  // namespace tarnwick::api
