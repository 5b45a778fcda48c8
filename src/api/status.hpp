// The status summary: every managed package, service and timer in one reply
// that never fails; what cannot be read is left out or shown as a placeholder.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/packages.hpp"
#include "http/message.hpp"
#include "state/application.hpp"

namespace tarnwick::api {

class StatusHandler {
 public:
  explicit StatusHandler(state::Application& app) : app_(app), packages_(app) {}

  boost::asio::awaitable<void> operator()(http::Request& req, http::Response& resp);

 private:
  state::Application& app_;
  PackageHandler packages_;
};

}  // namespace tarnwick::api
