// The bytes that buffered replies hold between being built and being written
// (or dropped), counted against one ceiling for the whole process, so that no
// number of clients that do not read can make the server hold more.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnwick::http {

class ReplyBudget;

// A share of the budget, given back when the lease is released, replaced or
// destroyed. Empty by default: it then holds nothing.
class ReplyLease {
 public:
  ReplyLease() = default;
  ReplyLease(ReplyLease&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  ReplyLease& operator=(ReplyLease&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::exchange(o.budget_, nullptr);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ReplyLease(const ReplyLease&) = delete;
  ReplyLease& operator=(const ReplyLease&) = delete;
  ~ReplyLease() { release(); }

  bool held() const { return budget_ != nullptr; }
  std::size_t bytes() const { return bytes_; }
  // Gives back all but `bytes` (no more than it holds).
  void shrinkTo(std::size_t bytes);
  void release();

 private:
  friend class ReplyBudget;
  ReplyLease(ReplyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}

  ReplyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t ceiling) : ceiling_(ceiling) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // A lease of `bytes`, or nullopt (counted as refused) when the leases held
  // would pass the ceiling with it.
  std::optional<ReplyLease> take(std::size_t bytes);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t ceiling() const { return ceiling_; }
  // Requests refused because their reply did not fit.
  std::size_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  friend class ReplyLease;
  void giveBack(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::size_t ceiling_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> refused_{0};
};

// The plain text of the 503 that a reply the budget cannot take is replaced by.
inline constexpr std::string_view kReplyBudgetFull =
    "server busy: replies waiting to be read hold all the memory they may; try again shortly";

struct Response;

// Takes a lease for the body of a reply that has none yet (an empty body
// needs none). When the budget cannot take it, the reply becomes the 503
// above (its cross-origin lines kept, so that a page can read it) and false
// is returned.
bool chargeReply(ReplyBudget& budget, Response& resp);

// Makes the reply the 503 above, keeping only its cross-origin lines.
void replyBudgetFull(Response& resp);

// After a reply has been written (or dropped): its lease goes, and a body
// larger than what most replies need gives its storage back instead of
// keeping it for the connection's next reply.
void releaseReply(Response& resp);

}  // namespace tarnwick::http
