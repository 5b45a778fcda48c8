#include "api/logs_reply.hpp"

#include <utility>

#include "api/json.hpp"
#include "api/records.hpp"
#include "async/cancel.hpp"
#include "async/pool.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;

namespace {

// "[", "]" and the line feed, less the separator the first entry does not need.
constexpr std::size_t kArrayFrame = 2;

Result<LogsReply> readAndBuild(http::ReplyBudget& budget, journal::LogQuery query) {
  // Held while the entries are read, since they take about what their JSON
  // will; reads run on a pool of two, so at most two hold it unused at once.
  auto lease = budget.take(kLogsReplyLimit);
  if (!lease) return Error(std::string(http::kReplyBudgetFull), Error::Kind::Unavailable);
  query.cost = &encodedEntrySize;
  query.limit = kLogsReplyLimit - kArrayFrame;
  auto batch = journal::readUnitLogBatch(query);
  if (!batch) return batch.error();

  const std::size_t size = batch->entries.empty() ? 3 : batch->cost + kArrayFrame;
  JsonWriter w(size);
  w.beginArray();
  for (auto& e : batch->entries) {
    writeRecord(w, e);
    // Each message goes once written: the entries and the body together hold
    // about what the body alone will.
    std::string().swap(e.message);
  }
  w.endArray();
  LogsReply reply;
  reply.body = std::move(w).take();
  reply.body.push_back('\n');
  lease->shrinkTo(reply.body.size());
  reply.lease = std::move(*lease);
  reply.omitted = batch->omitted;
  return reply;
}

asio::awaitable<Result<LogsReply>> readOnPool(asio::any_io_executor pool, http::ReplyBudget& budget,
                                              journal::LogQuery query) {
  Result<LogsReply> canceled = Error(async::kCanceledText, Error::Kind::Canceled);
  if (co_await async::cancelRequested()) co_return canceled;
  auto work = [&budget, q = std::move(query)]() mutable {
    return readAndBuild(budget, std::move(q));
  };
  co_return co_await async::onPool(std::move(pool), std::move(work), std::move(canceled));
}

}  // namespace

std::size_t encodedEntrySize(const journal::LogEntry& e) {
  thread_local JsonWriter scratch(512);
  scratch.clear();
  writeRecord(scratch, e);
  return scratch.str().size() + 1;
}

asio::awaitable<Result<LogsReply>> readLogsReply(asio::any_io_executor pool,
                                                 http::ReplyBudget& budget,
                                                 journal::LogQuery query) {
  return async::noThrowOnCancel(readOnPool(std::move(pool), budget, std::move(query)));
}

}  // namespace tarnwick::api
