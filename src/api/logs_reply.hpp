// The body of a logs reply, read and built off the I/O threads within the
// reply budget: its size is the size of the JSON, not of the messages, which
// escaping can make six times larger.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/reply_budget.hpp"
#include "journal/reader.hpp"
#include "util/error.hpp"

namespace tarnwick::api {

// The most bytes one logs reply's body holds, its brackets and line feed
// included; the entries beyond it are left out.
inline constexpr std::size_t kLogsReplyLimit = 16 * 1024 * 1024;

// The header that says how many of the entries asked for a reply left out to
// stay within kLogsReplyLimit; absent when none.
inline constexpr const char* kLogsOmittedHeader = "Tarnwick-Logs-Omitted";

struct LogsReply {
  std::string body;        // the JSON array and a line feed
  http::ReplyLease lease;  // exactly body.size() bytes
  std::size_t omitted = 0;
};

// The bytes an entry adds to the array: its JSON and one separator.
std::size_t encodedEntrySize(const journal::LogEntry& e);

// Reads the query's entries on `pool` and builds their body there. From the
// start of the read it holds kLogsReplyLimit of the budget, then exactly the
// body's bytes; when the budget cannot give that much, the error is
// Unavailable, with http::kReplyBudgetFull as its text.
boost::asio::awaitable<Result<LogsReply>> readLogsReply(boost::asio::any_io_executor pool,
                                                        http::ReplyBudget& budget,
                                                        journal::LogQuery query);

}  // namespace tarnwick::api
