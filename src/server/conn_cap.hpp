// The cap on open connections, in all and per client address: which
// connection makes room for a new one, or whether the new one is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::server {

// Where a connection is between requests, written by its own thread and read
// by the accept loop: the cap takes room only from connections that are not
// serving a request.
class ConnPhase {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase : int {
    Header,     // waiting for a request's header, or for the rest of it
    KeptAlive,  // a reply written, no byte of the next request yet
    Busy,       // a request under way, from the end of its header to its reply
  };

  explicit ConnPhase(Clock::time_point at) : since_(at.time_since_epoch().count()) {}
  void enter(Phase phase, Clock::time_point at) {
    // The time first: a reader that sees the phase sees its time too.
    since_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    phase_.store(phase, std::memory_order_release);
  }
  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  Clock::time_point since() const {
    return Clock::time_point(Clock::duration(since_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Phase> phase_{Phase::Header};
  std::atomic<Clock::rep> since_;
};

// The registry's count of connections against the caps. Not locked: the
// server calls it under its registry's lock.
class ConnectionCap {
 public:
  using Clock = ConnPhase::Clock;
  // A kept-alive connection is taken for room only after this long idle.
  static constexpr auto kMinIdle = std::chrono::seconds(1);

  ConnectionCap(std::size_t total, std::size_t perAddress)
      : total_(total), perAddress_(perAddress) {}

  struct Admission {
    bool admitted = false;
    // The connection to close to make room for it; null when there was room.
    const void* evict = nullptr;
  };
  // A new connection from `remote` ("host:port"). At a cap, the room is taken
  // from the connection (of the same address, at that address's cap) that
  // has been kept alive and idle the longest, for at least kMinIdle, or else
  // from the one that has waited longest for a request's header; when every
  // one serves a request, the new one is refused. An evicted connection no
  // longer counts.
  Admission admit(const void* id, const ConnPhase& phase, std::string_view remote,
                  Clock::time_point now);
  // The connection has ended, however.
  void leave(const void* id);

  // Connections that count against the cap.
  std::size_t counted() const { return counted_; }

 private:
  struct Member {
    const ConnPhase* phase;
    std::string address;
    bool evicted = false;
  };

  // The connection to make room with, among those of `address` (all when
  // null); null when there is none.
  const void* victim(const std::string* address, Clock::time_point now) const;
  void evict(const void* id);

  std::size_t total_;
  std::size_t perAddress_;
  std::unordered_map<const void*, Member> members_;
  std::unordered_map<std::string, std::size_t> byAddress_;  // counted ones only
  std::size_t counted_ = 0;
};

// The default cap: the soft limit on open files, less what the program needs
// besides connections (the bus connections of requests, three descriptors per
// I/O thread, and the journal's files during a read, which opens every one).
std::size_t defaultConnectionCap(std::size_t busConnections, std::size_t ioThreads);

}  // namespace tarnwick::server
