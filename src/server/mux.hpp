// The top-level multiplexer: canonical paths, then the API or the dashboard.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string_view>

#include "http/message.hpp"

namespace tarnwick::server {

// What the multiplexer hands requests to.
struct MuxTargets {
  // Every path under "/api/": answers at once (and gives nothing back), or
  // gives back the rest of the work for the multiplexer to await.
  std::function<std::optional<boost::asio::awaitable<void>>(http::Request&, http::Response&)> api;
  // Every other path, given decoded.
  std::function<void(const http::Request&, std::string_view decodedPath, http::Response&)> files;
};

// Non-canonical paths are redirected, "/api/" goes to `api` and everything
// else to `files`.
http::Handler makeMux(MuxTargets targets);

}  // namespace tarnwick::server
