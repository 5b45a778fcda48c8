// The top-level multiplexer in front of the API router and the dashboard.
#pragma once

#include "http/message.hpp"
#include "web/files.hpp"

namespace tarnwick::api {
class Router;
}

namespace tarnwick::server {

// Non-canonical paths are redirected, "/api/" goes to `api` and everything
// else to the dashboard's files. The router must outlive the handler.
http::Handler makeMux(api::Router& api, FileTree files);

}  // namespace tarnwick::server
