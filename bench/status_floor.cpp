// The floor the status summary is measured against: a plain synchronous
// sd-bus client that reads the same units the straightforward way. Per
// summary it opens one connection for the services and one for the timers,
// and per unit asks GetUnit (LoadUnit when that fails) and then each property
// with its own Get, waiting for every reply before the next call.
//
//   tarnwick_status_floor ITERATIONS [--service NAME]... [--timer NAME]...
//
// Prints one JSON object: the milliseconds of each summary, and what the last
// one read (so that a run against the wrong bus shows).
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kManager = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kTimerIface = "org.freedesktop.systemd1.Timer";

struct Bus {
  sd_bus* bus = nullptr;
  Bus() {
    if (sd_bus_open_system(&bus) < 0) bus = nullptr;
  }
  ~Bus() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
};

bool unitPath(sd_bus* bus, const std::string& name, std::string& path) {
  for (const char* method : {"GetUnit", "LoadUnit"}) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kDest, kManager, kManagerIface, method, &err, &reply, "s",
                               name.c_str());
    const char* p = nullptr;
    if (r >= 0 && sd_bus_message_read(reply, "o", &p) >= 0) path = p;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    if (r >= 0 && p != nullptr) return true;
  }
  return false;
}

std::string textProperty(sd_bus* bus, const std::string& path, const char* iface,
                         const char* prop) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  std::string out;
  if (sd_bus_get_property_string(bus, kDest, path.c_str(), iface, prop, &err, &value) >= 0)
    out = value;
  std::free(value);
  sd_bus_error_free(&err);
  return out;
}

std::uint64_t numberProperty(sd_bus* bus, const std::string& path, const char* prop) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  std::uint64_t value = 0;
  if (sd_bus_get_property_trivial(bus, kDest, path.c_str(), kTimerIface, prop, &err, 't', &value) <
      0)
    value = 0;
  sd_bus_error_free(&err);
  return value;
}

struct Result {
  int services = 0, timers = 0, notFound = 0;
};

Result summary(const std::vector<std::string>& services, const std::vector<std::string>& timers) {
  Result res;
  if (!services.empty()) {
    Bus b;
    if (b.bus != nullptr) {
      for (const auto& name : services) {
        std::string path;
        if (!unitPath(b.bus, name, path)) {
          ++res.notFound;
          continue;
        }
        textProperty(b.bus, path, kUnitIface, "ActiveState");
        textProperty(b.bus, path, kUnitIface, "SubState");
        if (textProperty(b.bus, path, kUnitIface, "LoadState") == "not-found") ++res.notFound;
        ++res.services;
      }
    }
  }
  if (!timers.empty()) {
    Bus b;
    if (b.bus != nullptr) {
      for (const auto& name : timers) {
        std::string path;
        if (!unitPath(b.bus, name, path)) {
          ++res.notFound;
          continue;
        }
        textProperty(b.bus, path, kUnitIface, "ActiveState");
        textProperty(b.bus, path, kUnitIface, "SubState");
        numberProperty(b.bus, path, "NextElapseUSecRealtime");
        numberProperty(b.bus, path, "LastTriggerUSec");
        ++res.timers;
      }
    }
  }
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ITERATIONS [--service NAME]... [--timer NAME]...\n", argv[0]);
    return 2;
  }
  int iterations = std::atoi(argv[1]);
  std::vector<std::string> services, timers;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--service") == 0)
      services.emplace_back(argv[i + 1]);
    else if (std::strcmp(argv[i], "--timer") == 0)
      timers.emplace_back(argv[i + 1]);
  }
  std::vector<double> ms;
  Result last;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    last = summary(services, timers);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("{\"ms\":[");
  for (std::size_t i = 0; i < ms.size(); ++i) std::printf("%s%.3f", i ? "," : "", ms[i]);
  std::printf("],\"services\":%d,\"timers\":%d,\"notFound\":%d}\n", last.services, last.timers,
              last.notFound);
  return last.services + last.timers > 0 ? 0 : 1;
}
