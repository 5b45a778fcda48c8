// Counts the method calls that go over the box's system bus, as a monitor sees
// them: calls between other peers included.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace tarnwick::testing {

// Becomes a monitor of the bus named by DBUS_SYSTEM_BUS_ADDRESS (the box's,
// inside `box run`) for the messages that match `rule` before the constructor
// returns, and counts the method calls among them until it is destroyed.
class BusMonitor {
 public:
  explicit BusMonitor(const std::string& rule);
  ~BusMonitor();
  BusMonitor(const BusMonitor&) = delete;
  BusMonitor& operator=(const BusMonitor&) = delete;

  // How many matching calls went so far; -1 when it could not monitor.
  int count() const { return started_ ? count_.load() : -1; }

 private:
  void run();

  void* bus_ = nullptr;  // sd_bus
  bool started_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

}  // namespace tarnwick::testing
