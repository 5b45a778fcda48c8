// How long a scrape waits for the bus, from the scraper's own timeout.
#include <gtest/gtest.h>

#include "api/metrics.hpp"
#include "support/fixtures.hpp"

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;

TEST(ScrapeDeadline, NinetyPercentOfTheScrapersTimeoutWithinBounds) {
  struct Case {
    std::optional<std::string> header;
    std::chrono::milliseconds budget;
  };
  const Case
      cases[] =
          {
              {std::nullopt, 9000ms},  // Prometheus's default of 10 s
              {"2", 1800ms},          {"0.5", 450ms},  {"10", 9000ms},
              {"100", 45000ms},    // never past 45 s, well within the write limit
              {"1e308", 45000ms},  // far past what a duration holds
              {"0", 9000ms},          {"-3", 9000ms},  {"2s", 9000ms},
              {"", 9000ms},           {"nan", 9000ms}, {"inf", 9000ms},
          };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    auto req = testing::makeRequest("GET", "/api/metrics");
    req.headerEnd = std::chrono::steady_clock::now();
    if (c.header) req.headers.add("X-Prometheus-Scrape-Timeout-Seconds", *c.header);
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::milliseconds>(scrapeDeadline(req) - req.headerEnd),
        c.budget);
  }
}

}  // namespace
}  // namespace tarnwick::api
