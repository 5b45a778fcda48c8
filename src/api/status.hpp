// The status summary: every managed package, service and timer in one reply
// that never fails; what cannot be read is left out or shown as a placeholder.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/packages.hpp"
#include "config/config.hpp"
#include "http/message.hpp"

namespace tarnwick::api {

class statusHandler {
 public:
  statusHandler(packageUpdateCache& cache, const config::Config& cfg, packageHandler& packages)
      : cache_(cache), cfg_(cfg), packages_(packages) {}

  boost::asio::awaitable<void> operator()(http::Request& req, http::Response& resp);

 private:
  packageUpdateCache& cache_;
  const config::Config& cfg_;
  packageHandler& packages_;
};

}  // namespace tarnwick::api
