#include "journal/reader.hpp"

#include <systemd/sd-journal.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "async/cancel.hpp"
#include "async/pool.hpp"
#include "util/errno.hpp"
#include "util/utf8.hpp"

namespace tarnwick::journal {

namespace asio = boost::asio;

namespace {

Error systemError(const char* what, int r) {
  return Error::wrap(what, Error(util::errnoText(r < 0 ? -r : r)));
}

struct JournalCloser {
  void operator()(sd_journal* j) const { sd_journal_close(j); }
};
using JournalPtr = std::unique_ptr<sd_journal, JournalCloser>;

// The entry under the read pointer; nullopt when any part of it cannot be read.
// Its message is already bounded, so that no entry holds more than that.
std::optional<LogEntry> readEntry(sd_journal* j, bool keepCursor) {
  std::uint64_t realtime = 0;
  if (sd_journal_get_realtime_usec(j, &realtime) < 0) return std::nullopt;
  std::uint64_t monotonic = 0;
  sd_id128_t boot;
  if (sd_journal_get_monotonic_usec(j, &monotonic, &boot) < 0) return std::nullopt;
  char* cursor = nullptr;
  if (sd_journal_get_cursor(j, &cursor) < 0) return std::nullopt;
  std::string cursorText = keepCursor && cursor ? cursor : "";
  std::free(cursor);

  EntryFields fields;
  sd_journal_restart_data(j);
  for (;;) {
    const void* data = nullptr;
    size_t len = 0;
    int r = sd_journal_enumerate_data(j, &data, &len);
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    if (!fields.add(std::string_view(static_cast<const char*>(data), len))) return std::nullopt;
  }

  LogEntry e;
  e.timestampUSec = static_cast<std::int64_t>(realtime);
  fields.into(e);
  e.cursor = std::move(cursorText);
  return e;
}

}  // namespace

bool EntryFields::add(std::string_view field) {
  auto eq = field.find('=');
  if (eq == std::string_view::npos) return false;
  auto name = field.substr(0, eq);
  // Later values of a repeated field win.
  if (name == "MESSAGE")
    message_.emplace(boundedMessage(field.substr(eq + 1)));
  else if (name == "PRIORITY")
    priority_.emplace(field.substr(eq + 1));
  return true;
}

void EntryFields::into(LogEntry& e) {
  if (priority_) e.priority = parsePriority(*priority_);
  if (message_) e.message = std::move(*message_);
}

std::int64_t parsePriority(std::string_view v) {
  std::size_t i = 0;
  // Blanks are skipped, but a line break ends the scan as in a scanf-style read.
  while (i < v.size() && v[i] != '\n' && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) {
    negative = v[i] == '-';
    ++i;
  }
  if (i >= v.size() || !std::isdigit(static_cast<unsigned char>(v[i]))) return 6;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t acc = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
    int d = v[i] - '0';
    if (acc < (kMin + d) / 10) return 6;
    acc = acc * 10 - d;
  }
  if (!negative) {
    if (acc == kMin) return 6;
    return -acc;
  }
  return acc;
}

std::string boundedMessage(std::string_view message) {
  if (message.size() <= kMessageLimit) return std::string(message);
  std::size_t cut = kMessageLimit;
  // Back off to the start of a sequence that the limit would cut in two.
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
    if (util::utf8SequenceLength(bytes + cut - back, message.size() - (cut - back)) > back) {
      cut -= back;
      break;
    }
  }
  std::string out(message.substr(0, cut));
  out += "\u2026[truncated " + std::to_string(message.size() - cut) + " bytes]";
  return out;
}

namespace {

// Reads on from the read pointer, oldest first. Back from the tail, once the
// entries outgrow the query's limit the oldest go; after a cursor, reading
// stops there instead (the follower asks again from the last one), and the
// entries up to the count are only stepped over, to say how many were left.
// So memory stays bounded however large the entries are.
Result<LogBatch> readForward(sd_journal* j, const LogQuery& q) {
  auto cost = [&q](const LogEntry& e) { return q.cost ? q.cost(e) : e.message.size(); };
  std::deque<std::pair<LogEntry, std::size_t>> kept;
  std::size_t total = 0;
  LogBatch out;
  for (;;) {
    if (auto e = readEntry(j, q.cursors)) {
      const std::size_t c = cost(*e);
      if (q.after && !kept.empty() && total + c > q.limit) {
        out.omitted = 1;
        break;
      }
      total += c;
      kept.emplace_back(std::move(*e), c);
      while (total > q.limit) {
        total -= kept.front().second;
        kept.pop_front();
        ++out.omitted;
      }
      if (q.after && kept.size() >= static_cast<std::size_t>(q.count)) break;
    }
    int r = sd_journal_next(j);
    if (r < 0) return Error::wrap("next", systemError("failed to iterate journal", r));
    if (r == 0) break;
  }
  while (out.omitted > 0 && kept.size() + out.omitted < static_cast<std::size_t>(q.count)) {
    int r = sd_journal_next(j);
    if (r < 0) return Error::wrap("next", systemError("failed to iterate journal", r));
    if (r == 0) break;
    ++out.omitted;
  }
  out.entries.reserve(kept.size());
  for (auto& [entry, c] : kept) out.entries.push_back(std::move(entry));
  out.cost = total;
  return out;
}

// Every match of the query; terms of different fields are ANDed, the
// disjunctions OR the three groups.
int addMatches(sd_journal* j, const LogQuery& q) {
  auto add = [j](const std::string& m) { return sd_journal_add_match(j, m.data(), m.size()); };
  int r = add("_SYSTEMD_UNIT=" + q.unit);
  if (r < 0 || !q.manager) return r;
  // Trusted fields only: no other process can write as PID 1 or as root.
  if ((r = sd_journal_add_disjunction(j)) < 0) return r;
  if ((r = add("UNIT=" + q.unit)) < 0) return r;
  if ((r = add("_PID=1")) < 0) return r;
  if ((r = sd_journal_add_disjunction(j)) < 0) return r;
  if ((r = add("COREDUMP_UNIT=" + q.unit)) < 0) return r;
  return add("_UID=0");
}

}  // namespace

Result<LogBatch> readUnitLogBatch(const LogQuery& q) {
  sd_journal* raw = nullptr;
  int r = sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY);
  if (r < 0) return Error::wrap("open journal", systemError("failed to open journal", r));
  JournalPtr j(raw);

  r = addMatches(j.get(), q);
  if (r < 0) return Error::wrap("add match", systemError("failed to add match", r));

  LogBatch out;
  if (q.after) {
    if (q.after->empty() || sd_journal_seek_cursor(j.get(), q.after->c_str()) < 0)
      return Error(kInvalidCursor, Error::Kind::Invalid);
    r = sd_journal_next(j.get());
    if (r < 0) return Error::wrap("next", systemError("failed to iterate journal", r));
    // The cursor's own entry, when it still matches, was seen already.
    if (r > 0 && sd_journal_test_cursor(j.get(), q.after->c_str()) > 0)
      r = sd_journal_next(j.get());
    if (r < 0) return Error::wrap("next", systemError("failed to iterate journal", r));
    if (r == 0 || q.count <= 0) return out;
    return readForward(j.get(), q);
  }

  r = sd_journal_seek_tail(j.get());
  if (r < 0) return Error::wrap("seek tail", systemError("failed to seek to tail of journal", r));

  if (q.count <= 0) return out;
  r = sd_journal_previous_skip(j.get(), static_cast<std::uint64_t>(q.count));
  if (r < 0) return Error::wrap("previous skip", systemError("failed to iterate journal", r));
  if (r == 0) return out;

  return readForward(j.get(), q);
}

Result<std::vector<LogEntry>> readUnitLogs(const LogQuery& q) {
  auto batch = readUnitLogBatch(q);
  if (!batch) return batch.error();
  return std::move(batch->entries);
}

Result<std::vector<LogEntry>> readServiceLogs(const std::string& unit, int n) {
  LogQuery q;
  q.unit = unit;
  q.count = n;
  return readUnitLogs(q);
}

namespace {

using LogsResult = Result<std::vector<LogEntry>>;

Error canceledError() {
  return Error(async::kCanceledText, Error::Kind::Canceled);
}

asio::awaitable<LogsResult> readLogsAsync(asio::any_io_executor pool, LogQuery query) {
  if (co_await async::cancelRequested()) co_return canceledError();
  auto read = [q = std::move(query)] { return readUnitLogs(q); };
  LogsResult canceled = canceledError();
  co_return co_await async::onPool(std::move(pool), std::move(read), std::move(canceled));
}

}  // namespace

asio::awaitable<Result<std::vector<LogEntry>>> readUnitLogsAsync(asio::any_io_executor pool,
                                                                 LogQuery query) {
  return async::noThrowOnCancel(readLogsAsync(std::move(pool), std::move(query)));
}

asio::awaitable<Result<std::vector<LogEntry>>> readServiceLogsAsync(asio::any_io_executor pool,
                                                                    std::string unit, int n) {
  LogQuery q;
  q.unit = std::move(unit);
  q.count = n;
  return readUnitLogsAsync(std::move(pool), std::move(q));
}

}  // namespace tarnwick::journal
