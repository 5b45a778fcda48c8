// The audit trail: one structured journal entry per action and per job
// outcome, so that `journalctl MESSAGE_ID=...` tells who did what and how it
// ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::audit {

enum class Kind { Start, Stop, Restart, Update, Refresh, JobOutcome };

// The fixed MESSAGE_ID of each kind (documented in the README).
std::string_view messageId(Kind kind);
// TARNWICK_ACTION of each kind.
std::string_view actionName(Kind kind);

struct Entry {
  Kind kind = Kind::Start;
  bool success = true;  // PRIORITY info, else err
  std::string message;
  std::string subjectField;  // "UNIT" or "PACKAGE"; none when empty
  std::string subject;
  std::string remote;
  std::string result;
  std::vector<std::pair<std::string, std::string>> extra;  // more TARNWICK_ fields
};

// The journal fields of an entry, "NAME=value" each, in a fixed order.
std::vector<std::string> journalFields(const Entry& e);

// Sends entries from a thread of its own: a datagram to a journal that does
// not keep up can block, and no I/O thread may wait for it. The queue holds
// at most kQueueLimit entries; beyond that entries are dropped, counted and
// reported in the log. Thread-safe.
class Trail {
 public:
  static constexpr std::size_t kQueueLimit = 1024;
  using Log = std::function<void(const std::string&)>;
  // Sends one entry's fields; returns 0 or a negative errno. Default: the journal.
  using Sink = std::function<int(const std::vector<std::string>&)>;

  explicit Trail(Log log = {}, Sink sink = {});
  // Entries still queued are sent by the thread, which ends after them even
  // when this object is gone; nothing here waits for the journal.
  ~Trail();
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;

  // Queues the entry; never waits for the journal.
  void write(Entry entry);
  // Waits at most `limit` until every queued entry was handed to the journal.
  bool flush(std::chrono::milliseconds limit);
  std::uint64_t dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::audit
