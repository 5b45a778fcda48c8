#include "server/conn_cap.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace tarnwick::server {

namespace {

std::string_view hostOf(std::string_view remote) {
  auto colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

// Besides the bus connections and the I/O threads: two journal reads with
// every journal file open (journald keeps up to 100 system files by
// default, and the users' ones), the audit trail's socket, the standard
// streams, the listener, the program's own file and the passing reads of
// /proc and /run.
constexpr std::size_t kOtherDescriptors = 256;
// Fewer than this is no server.
constexpr std::size_t kFewestConnections = 16;

}  // namespace

ConnectionCap::Admission ConnectionCap::admit(const void* id, const ConnPhase& phase,
                                              std::string_view remote, Clock::time_point now) {
  std::string address(hostOf(remote));
  Admission out{true, nullptr};
  auto same = byAddress_.find(address);
  const bool addressFull = same != byAddress_.end() && same->second >= perAddress_;
  if (addressFull || counted_ >= total_) {
    out.evict = victim(addressFull ? &address : nullptr, now);
    if (out.evict == nullptr) return {false, nullptr};
    evict(out.evict);
  }
  members_.emplace(id, Member{&phase, address});
  ++byAddress_[address];
  ++counted_;
  return out;
}

void ConnectionCap::leave(const void* id) {
  auto it = members_.find(id);
  if (it == members_.end()) return;
  if (!it->second.evicted) evict(id);
  members_.erase(it);
}

const void* ConnectionCap::victim(const std::string* address, Clock::time_point now) const {
  const void* idlest = nullptr;
  Clock::time_point idleSince = now - kMinIdle;
  const void* oldest = nullptr;
  Clock::time_point waitingSince = Clock::time_point::max();
  for (const auto& [id, m] : members_) {
    if (m.evicted || (address && m.address != *address)) continue;
    const auto phase = m.phase->phase();
    const auto since = m.phase->since();
    if (phase == ConnPhase::Phase::KeptAlive && since <= idleSince) {
      idlest = id;
      idleSince = since;
    } else if (phase == ConnPhase::Phase::Header && since < waitingSince) {
      oldest = id;
      waitingSince = since;
    }
  }
  return idlest ? idlest : oldest;
}

void ConnectionCap::evict(const void* id) {
  Member& m = members_.at(id);
  m.evicted = true;
  auto it = byAddress_.find(m.address);
  if (--it->second == 0) byAddress_.erase(it);
  --counted_;
}

std::size_t defaultConnectionCap(std::size_t busConnections, std::size_t ioThreads) {
  rlimit limit{};
  std::size_t files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    files = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                            : static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = busConnections + 3 * ioThreads + kOtherDescriptors;
  return files > reserve + kFewestConnections ? files - reserve : kFewestConnections;
}

}  // namespace tarnwick::server
