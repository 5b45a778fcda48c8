/*
 * Turns a bus connection into a D-Bus monitor and counts, on a thread of its own, the method calls
 * it is shown. The constructor does the whole setup and starts the thread last; the destructor
 * raises the stop flag, joins the thread and then closes the connection. So the connection is used
 * by one thread at a time, which sd-bus requires.
 */
#include "support/bus_monitor.hpp"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tarnwick::testing {

namespace {

sd_bus* asBus(void* p) {
  return static_cast<sd_bus*>(p);
}

}  // namespace

BusMonitor::BusMonitor(const std::string& rule) {
  sd_bus* bus = nullptr;
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  int r = sd_bus_new(&bus);
  // Each step runs when those before it succeeded, so the first error stays in r for the single
  // check below.
  if (r >= 0)
    r = sd_bus_set_address(bus, address != nullptr && *address != '\0'
                                    ? address
                                    : "unix:path=/run/dbus/system_bus_socket");
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  // A monitor only listens: sd-bus must not answer the calls it sees.
  if (r >= 0) r = sd_bus_set_monitor(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (r >= 0)
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error, nullptr,
                           "asu", 1, rule.c_str(), 0u);
  if (r < 0) {
    // The error has a message when the bus refused the call; a step that failed earlier leaves
    // just the negative errno in r.
    ADD_FAILURE() << "cannot monitor the bus: "
                  << (error.message != nullptr ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    return;
  }
  sd_bus_error_free(&error);
  bus_ = bus;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

BusMonitor::~BusMonitor() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_ != nullptr) sd_bus_flush_close_unref(asBus(bus_));
}

void BusMonitor::run() {
  sd_bus* bus = asBus(bus_);
  while (!stop_) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_process(bus, &m);
    if (r < 0) return;
    if (m != nullptr) {
      // The bus also tells a new monitor that it lost its own name.
      std::uint8_t type = 0;
      if (sd_bus_message_get_type(m, &type) >= 0 && type == SD_BUS_MESSAGE_METHOD_CALL) ++count_;
      sd_bus_message_unref(m);
      continue;
    }
    // Above 0 means that work was done and more may be queued; waiting is right when there was
    // nothing to do.
    if (r > 0) continue;
    // Wakes up now and then to see whether it should stop.
    if (sd_bus_wait(bus, 100 * 1000) < 0) return;
  }
}

}  // namespace tarnwick::testing
