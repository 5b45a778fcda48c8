// GET /api/metrics: the managed units and packages, the program's counters and
// the process, in the Prometheus text format. It reads what one status summary
// reads, each part within the scrape's time budget, so that a hung PackageKit
// or systemd costs its series (and says so) instead of the whole scrape.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "api/packages.hpp"
#include "http/message.hpp"
#include "metrics/registry.hpp"
#include "state/application.hpp"

namespace tarnwick::api {

// When a scrape stops waiting for systemd and PackageKit: 90% of the scraper's
// own timeout (Prometheus sends it in X-Prometheus-Scrape-Timeout-Seconds),
// else of 10 s, Prometheus's default; never past 45 s, well within the write limit.
std::chrono::steady_clock::time_point scrapeDeadline(const http::Request& req);

class MetricsHandler {
 public:
  MetricsHandler(state::Application& app, const metrics::Registry& registry)
      : app_(app), packages_(app), registry_(registry) {}

  boost::asio::awaitable<void> operator()(http::Request& req, http::Response& resp);

 private:
  state::Application& app_;
  PackageHandler packages_;
  const metrics::Registry& registry_;
};

}  // namespace tarnwick::api
