// The reply budget: leases within one ceiling, and what a reply it cannot
// take becomes.
#include <gtest/gtest.h>

#include <string>

#include "http/message.hpp"
#include "http/reply_budget.hpp"

namespace tarnwick::http {
namespace {

TEST(ReplyBudget, LeasesStayWithinTheCeilingAndGiveBackWhatTheyHeld) {
  ReplyBudget budget(100);
  auto a = budget.take(60);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(budget.held(), 60u);
  EXPECT_FALSE(budget.take(41).has_value()) << "one byte past the ceiling";
  EXPECT_EQ(budget.refused(), 1u);
  // With 60 held, adding SIZE_MAX wraps to 59, which a plain check of the sum against 100 would
  // let through.
  EXPECT_FALSE(budget.take(SIZE_MAX).has_value()) << "no wrap-around";
  auto b = budget.take(40);
  ASSERT_TRUE(b.has_value()) << "up to the ceiling exactly";
  EXPECT_EQ(budget.held(), 100u);
  // Both refused takes are counted, and neither changed what is held.
  EXPECT_EQ(budget.refused(), 2u);

  // Shrinking from 60 to 10 returns 50 at once, so 100 held becomes 50.
  a->shrinkTo(10);
  EXPECT_EQ(a->bytes(), 10u);
  EXPECT_EQ(budget.held(), 50u);
  a->shrinkTo(30);  // a lease never grows
  EXPECT_EQ(budget.held(), 50u);

  // A move hands the 40 over and leaves the source empty, so the total stays the same.
  ReplyLease moved = std::move(*b);
  EXPECT_FALSE(b->held());
  EXPECT_EQ(budget.held(), 50u);
  // Assigning over a lease that holds something must return its share first: 50 less 40 leaves the
  // 10 taken over from the other.
  moved = std::move(*a);  // the 40 it held go back
  EXPECT_EQ(budget.held(), 10u);
  { ReplyLease gone = std::move(moved); }
  EXPECT_EQ(budget.held(), 0u);
  a->release();  // already empty: nothing more goes back
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ReplyBudget, ChargeHoldsTheBodyUntilReleased) {
  ReplyBudget budget(1000);
  Response resp;
  resp.writeHeader(200);
  EXPECT_TRUE(chargeReply(budget, resp));
  EXPECT_FALSE(resp.lease.held()) << "an empty body holds nothing";

  resp.body.assign(300, 'x');
  EXPECT_TRUE(chargeReply(budget, resp));
  EXPECT_EQ(budget.held(), 300u);
  // The lease already held marks the reply as charged; a second charge would make 600.
  EXPECT_TRUE(chargeReply(budget, resp)) << "charged once";
  EXPECT_EQ(budget.held(), 300u);
  releaseReply(resp);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(resp.body.size(), 300u) << "a small body keeps its bytes and storage";

  // 200 KiB would not fit the budget of 1000, so this part has a larger one.
  resp.body.assign(200 * 1024, 'y');
  ReplyBudget large(1 << 20);
  EXPECT_TRUE(chargeReply(large, resp));
  releaseReply(resp);
  EXPECT_EQ(large.held(), 0u);
  // The capacity of a fresh string shows that the storage was freed, which an empty size alone
  // would not.
  EXPECT_EQ(resp.body.capacity(), std::string().capacity()) << "a large body's storage goes";

  resp.clear();
  resp.body = "z";
  EXPECT_TRUE(chargeReply(budget, resp));
  // Clearing the response also gives up its lease, here of one byte, without a call to
  // releaseReply.
  resp.clear();
  EXPECT_EQ(budget.held(), 0u) << "the next reply of the connection starts with nothing held";
}

TEST(ReplyBudget, AReplyThatDoesNotFitBecomesA503) {
  ReplyBudget budget(10);
  Response resp;
  resp.headers.add("Content-Type", "application/json");
  resp.headers.add("ETag", "\"abc\"");
  resp.headers.add("Access-Control-Allow-Origin", "http://x");
  resp.headers.add("Access-Control-Expose-Headers", "Location");
  resp.headers.add("Location", "/api/jobs/1");
  resp.writeHeader(202);
  resp.body = "{\"status\":\"accepted, and more than ten bytes\"}\n";
  EXPECT_FALSE(chargeReply(budget, resp));
  EXPECT_EQ(budget.refused(), 1u);
  // The 503 text that replaces the body is not charged itself.
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, std::string(kReplyBudgetFull) + "\n");
  std::vector<std::string> lines;
  for (const auto& f : resp.headers.fields()) lines.push_back(f.name + ": " + f.value);
  // The lines that described the refused reply (its type, ETag and Location) are gone, while the
  // cross-origin ones stay in front, in their order, so that a browser page can still read the
  // error.
  EXPECT_EQ(lines, (std::vector<std::string>{"Access-Control-Allow-Origin: http://x",
                                             "Access-Control-Expose-Headers: Location",
                                             "Content-Type: text/plain; charset=utf-8",
                                             "X-Content-Type-Options: nosniff", "Retry-After: 1"}));
}

}  // namespace
}  // namespace tarnwick::http
