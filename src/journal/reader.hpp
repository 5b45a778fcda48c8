// Reads the most recent journal entries that one systemd unit wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace tarnwick::journal {

struct LogEntry {
  std::int64_t timestampUSec = 0;  // realtime, microseconds since the Unix epoch
  std::int64_t priority = 6;
  std::string message;  // raw bytes of MESSAGE, not necessarily valid UTF-8
  std::string cursor;   // only when the query asks for cursors
};

// A message longer than this keeps its first kMessageLimit bytes (fewer, so as
// not to cut a UTF-8 sequence) and ends in "…[truncated N bytes]", N the bytes
// left out.
inline constexpr std::size_t kMessageLimit = 64 * 1024;
// The messages of one read add up to at most this; the oldest entries are left
// out first (after a cursor, the newest: they are read next time).
inline constexpr std::size_t kReplyMessageLimit = 16 * 1024 * 1024;

std::string boundedMessage(std::string_view message);

// What an entry's fields give it, in the order the journal hands them out
// ("NAME=value" each): its message, bounded as above, and its priority.
class EntryFields {
 public:
  // False for a field without "=", which makes the entry unreadable.
  bool add(std::string_view field);
  // Sets what the fields gave; the rest of `e` stays as it is.
  void into(LogEntry& e);

 private:
  std::optional<std::string> message_;
  std::optional<std::string> priority_;
};

// Which entries of a unit to read.
struct LogQuery {
  std::string unit;
  int count = 100;
  // Also systemd's own entries about the unit (UNIT= from PID 1) and its core
  // dumps (COREDUMP_UNIT= from root), interleaved in journal order.
  bool manager = false;
  // Only entries after the one this cursor names: the first Count of them,
  // oldest first. Without it, the last Count entries.
  std::optional<std::string> after;
  bool cursors = false;
  // What each entry kept costs, and the most the entries of one read may cost
  // together (the newest go first after a cursor, else the oldest). By
  // default an entry costs its message's bytes, within kReplyMessageLimit.
  std::function<std::size_t(const LogEntry&)> cost;
  std::size_t limit = kReplyMessageLimit;
};

// The entries a query read, what they cost together, and how many more
// matching ones it would have returned but for its Limit.
struct LogBatch {
  std::vector<LogEntry> entries;
  std::size_t cost = 0;
  std::size_t omitted = 0;
};

// The error text of a cursor that the journal does not take.
inline constexpr const char* kInvalidCursor = "invalid cursor";

// The last n entries (oldest first) whose _SYSTEMD_UNIT is exactly unit, within
// the limits above. Blocks on journal I/O: never call it on an I/O thread.
Result<std::vector<LogEntry>> readServiceLogs(const std::string& unit, int n);

// The entries the query names, oldest first. Blocks like readServiceLogs.
Result<std::vector<LogEntry>> readUnitLogs(const LogQuery& query);
// The same, with the count of entries the limit left out.
Result<LogBatch> readUnitLogBatch(const LogQuery& query);

// readUnitLogs run on `pool` (whose threads may block), resuming on the
// caller's executor.
boost::asio::awaitable<Result<std::vector<LogEntry>>> readUnitLogsAsync(
    boost::asio::any_io_executor pool, LogQuery query);

// readServiceLogs run on `pool`, resuming on the caller's executor.
boost::asio::awaitable<Result<std::vector<LogEntry>>> readServiceLogsAsync(
    boost::asio::any_io_executor pool, std::string unit, int n);

// PRIORITY field value to a priority: leading blanks, optional sign, digits; the
// rest ignored. 6 when there is no number or it does not fit in 64 bits.
std::int64_t parsePriority(std::string_view value);

}  // namespace tarnwick::journal
