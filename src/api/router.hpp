// The API router: request log, crash guard and CORS in front of routing by
// method and raw path, with the protected routes behind the token check.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/message.hpp"

namespace tarnwick::api {

struct RouterOptions {
  // Receives each request log line whole (with its line feed). Default: stdout.
  std::function<void(std::string_view)> logLine;
  // Colour escapes in the request log; the program sets this when stdout is a terminal.
  bool colour = false;
  // Receives the report of a handler that failed unexpectedly. Default: stderr.
  std::function<void(std::string_view)> panicReport;
};

// Routing by method and path pattern; "{name}" stands for one non-empty raw
// segment, handed to the handler percent-decoded once in Request::name.
class Router {
 public:
  explicit Router(RouterOptions options);

  void add(std::string method, std::string_view pattern, http::Handler handler);
  // Routes behind the bearer-token check with the given token.
  void addProtected(std::string method, std::string_view pattern, http::Handler handler,
                    std::string token);

  // The whole pipeline as one handler; the router must outlive it.
  http::Handler handler();

  struct Route;

 private:
  boost::asio::awaitable<void> serve(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> route(http::Request& req, http::Response& resp);

  RouterOptions options_;
  std::vector<std::shared_ptr<Route>> routes_;
};

// The router of the whole API for the configuration; the configuration must
// outlive the returned handler.
http::Handler NewRouter(const config::Config& cfg, RouterOptions options);

// stdout and stderr writers, colour when stdout is a terminal.
RouterOptions defaultRouterOptions();

}  // namespace tarnwick::api
