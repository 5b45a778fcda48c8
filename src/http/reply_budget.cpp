#include "http/reply_budget.hpp"

#include <string>

#include "http/message.hpp"

namespace tarnwick::http {

namespace {

// Bodies up to this keep their storage for the connection's next reply.
constexpr std::size_t kKeptBodyCapacity = 64 * 1024;

}  // namespace

void ReplyLease::shrinkTo(std::size_t bytes) {
  if (!budget_ || bytes >= bytes_) return;
  budget_->giveBack(bytes_ - bytes);
  bytes_ = bytes;
}

void ReplyLease::release() {
  if (!budget_) return;
  budget_->giveBack(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

std::optional<ReplyLease> ReplyBudget::take(std::size_t bytes) {
  std::size_t now = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > ceiling_ || now > ceiling_ - bytes) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return ReplyLease(this, bytes);
}

void replyBudgetFull(Response& resp) {
  resp.lease.release();
  std::string().swap(resp.body);
  resp.staticBody = {};
  Headers kept;
  for (const auto& f : resp.headers.fields())
    if (f.name.size() > 15 && equalFold(std::string_view(f.name).substr(0, 15), "Access-Control-"))
      kept.add(f.name, f.value);
  resp.headers = std::move(kept);
  resp.status = 0;
  writeError(resp, kReplyBudgetFull, 503);
  resp.headers.set("Retry-After", "1");
}

bool chargeReply(ReplyBudget& budget, Response& resp) {
  if (resp.lease.held() || resp.body.empty()) return true;
  if (auto lease = budget.take(resp.body.size())) {
    resp.lease = std::move(*lease);
    return true;
  }
  replyBudgetFull(resp);
  return false;
}

void releaseReply(Response& resp) {
  resp.lease.release();
  if (resp.body.capacity() > kKeptBodyCapacity) std::string().swap(resp.body);
}

}  // namespace tarnwick::http
