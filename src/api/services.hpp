// Endpoints of the managed services and timers: lists, actions and journal lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"

namespace tarnwick::api {

// The count of journal lines asked for: 100 unless `lines` is a whole decimal
// number from 1 to 5000 (with an optional sign).
int logLineCount(std::string_view rawQuery);

class serviceHandler {
 public:
  explicit serviceHandler(const std::vector<std::string>& managed) : managed_(managed) {}

  boost::asio::awaitable<void> list(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> start(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> stop(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> restart(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> logs(http::Request& req, http::Response& resp);

 private:
  bool isManaged(std::string_view name) const;
  boost::asio::awaitable<void> unitAction(std::string word, http::Request& req,
                                          http::Response& resp);

  const std::vector<std::string>& managed_;
};

class timerHandler {
 public:
  explicit timerHandler(const std::vector<std::string>& managed) : managed_(managed) {}

  boost::asio::awaitable<void> list(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> start(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> stop(http::Request& req, http::Response& resp);

 private:
  bool isManaged(std::string_view name) const;
  boost::asio::awaitable<void> timerAction(std::string word, http::Request& req,
                                           http::Response& resp);

  const std::vector<std::string>& managed_;
};

}  // namespace tarnwick::api
