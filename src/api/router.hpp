// The API router: request log, crash guard and CORS in front of routing by
// method and raw path, with the protected routes behind the token check.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/jobs.hpp"
#include "api/metrics_registry.hpp"
#include "app/application.hpp"
#include "audit/trail.hpp"
#include "http/message.hpp"

namespace tarnwick::api {

struct RouterOptions {
  // Receives each request log line whole (with its line feed).
  std::function<void(std::string_view)> logLine;
  // Colour escapes in the request log; the program sets this when stdout is a terminal.
  bool colour = false;
  // Receives the report of a handler that failed unexpectedly.
  std::function<void(std::string_view)> panicReport;
  // Counts every request by route template; none when null. Must outlive the router.
  MetricsRegistry* metrics = nullptr;
  // Hears every action once past the token check; none when null. Must
  // outlive the router.
  audit::Trail* audit = nullptr;
};

// The tokens that open the protected routes: `token` every one, `readToken`
// (unless empty) only those of method GET.
struct AccessTokens {
  std::string token;
  std::string readToken;
};

// Routing by method and path pattern; "{name}" stands for one non-empty raw
// segment, handed to the handler percent-decoded once in Request::name.
class Router {
 public:
  explicit Router(RouterOptions options);

  void add(std::string method, std::string_view pattern, http::Handler handler);
  // Routes behind the bearer-token check; an action is counted by the status
  // of its reply once the check has passed.
  void addProtected(std::string method, std::string_view pattern, http::Handler handler,
                    AccessTokens tokens, std::optional<Action> action = std::nullopt);
  void addProtected(std::string method, std::string_view pattern, http::Handler handler,
                    std::string token) {
    addProtected(std::move(method), pattern, std::move(handler),
                 AccessTokens{std::move(token), {}});
  }

  // The whole pipeline as one handler; the router must outlive it and stay
  // where it is.
  http::Handler handler();

  struct Route;

 private:
  boost::asio::awaitable<void> serve(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> route(http::Request& req, http::Response& resp,
                                     std::size_t& metricsRoute);
  // The routes of the pattern that fits the path best (fixed segments first).
  std::vector<Route*> candidates(const std::vector<std::string_view>& segs) const;

  RouterOptions options_;
  std::vector<std::shared_ptr<Route>> routes_;
};

// The routes of the whole API over the application's state, counted in
// `metrics`; request log lines go to the application's stdout writer, crash
// reports to its stderr writer. Both must outlive the router.
Router NewRouter(app::Application& app, MetricsRegistry& metrics, JobTable& jobs,
                 audit::Trail* audit = nullptr);

}  // namespace tarnwick::api
