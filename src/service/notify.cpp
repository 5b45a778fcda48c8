/*
 * Tells systemd that the program is ready or stopping, and pings its watchdog while the given
 * event loops still run handlers. A timer on the first loop checks flags set by handlers posted to
 * each one. Pending handlers own the watchdog object.
 */
#include "service/notify.hpp"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tarnwick::service {

namespace {

// A status line is one line: a line break would start a new assignment.
std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  // timer_ is declared before loops_, so loops.front() is read before the move.
  Watchdog(std::vector<boost::asio::io_context*> loops, std::chrono::microseconds every)
      : timer_(*loops.front()),
        every_(every),
        loops_(std::move(loops)),
        answered_(std::make_unique<std::atomic<bool>[]>(loops_.size())) {}

  void start() {
    probe();
    arm();
  }

 private:
  // One handler on each loop: it runs only if that loop still turns.
  void probe() {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
      // Cleared before posting, or a quick answer could be lost.
      answered_[i] = false;
      boost::asio::post(*loops_[i], [self = shared_from_this(), i] { self->answered_[i] = true; });
    }
  }

  void arm() {
    timer_.expires_after(every_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->tick();
    });
  }

  void tick() {
    bool all = true;
    for (std::size_t i = 0; i < loops_.size(); ++i) all = all && answered_[i];
    // Without every answer there is no ping and no new probe: a late answer counts at the next
    // tick, and handlers don't pile up.
    if (all) {
      sd_notify(0, "WATCHDOG=1");
      probe();
    }
    arm();
  }

  boost::asio::steady_timer timer_;
  std::chrono::microseconds every_;
  std::vector<boost::asio::io_context*> loops_;
  std::unique_ptr<std::atomic<bool>[]> answered_;
};

}  // namespace

void notifyReady(const std::string& status) {
  // The 0 keeps NOTIFY_SOCKET set for later calls.
  sd_notify(0, ("READY=1\nSTATUS=" + oneLine(status)).c_str());
}

void notifyStopping() {
  sd_notify(0, "STOPPING=1\nSTATUS=shutting down");
}

void startWatchdog(const std::vector<boost::asio::io_context*>& loops) {
  std::uint64_t usec = 0;
  if (loops.empty() || sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  // Half the limit: a usec of 30000000 gives a tick every 15 s, ahead of the deadline.
  std::make_shared<Watchdog>(loops, std::chrono::microseconds(usec / 2))->start();
}

}  // namespace tarnwick::service
