// GET /api/jobs (newest first; `package=NAME` keeps that package's) and
// GET /api/jobs/{id}: the job table as the API writes it.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "state/jobs.hpp"

namespace tarnwick::api {

// One job, and a list of them, as the API writes them.
std::string jobJson(const state::Job& job);
std::string jobsJson(const std::vector<state::Job>& jobs);

class JobHandler {
 public:
  explicit JobHandler(const state::JobTable& jobs) : jobs_(jobs) {}
  boost::asio::awaitable<void> list(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> get(http::Request& req, http::Response& resp);

 private:
  const state::JobTable& jobs_;
};

}  // namespace tarnwick::api
