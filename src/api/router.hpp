// The API router: request log, crash guard and CORS in front of routing by
// method and raw path, with the protected routes behind the token check.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/trail.hpp"
#include "http/message.hpp"
#include "metrics/registry.hpp"
#include "state/application.hpp"
#include "state/jobs.hpp"

namespace tarnwick::api {

struct RouterOptions {
  // Receives each request log line whole (with its line feed).
  std::function<void(std::string_view)> logLine;
  // Colour escapes in the request log; the program sets this when stdout is a terminal.
  bool colour = false;
  // Receives the report of a handler that failed unexpectedly.
  std::function<void(std::string_view)> panicReport;
  // Counts every request by route template; none when null. Must outlive the router.
  metrics::Registry* metrics = nullptr;
  // Hears every action once past the token check; none when null. Must
  // outlive the router.
  audit::Trail* audit = nullptr;
  // Holds the body of each reply a handler built until it is written, or
  // turns the reply into a 503 when it cannot; none when null. Must outlive
  // the router.
  http::ReplyBudget* replyBudget = nullptr;
};

// The actions a client can ask for: each is counted by how its reply went
// and written to the audit trail.
enum class Action {
  ServiceStart,
  ServiceStop,
  ServiceRestart,
  TimerStart,
  TimerStop,
  PackageRefresh,
  PackageUpdate,
};

// The tokens that open the protected routes: `token` every one, `readToken`
// (unless empty) only those of method GET.
struct AccessTokens {
  std::string token;
  std::string readToken;
};

// A reply made at once from the request and the tokens its route was given:
// no coroutine, no wait.
using Immediate = void (*)(const AccessTokens& tokens, const http::Request& req,
                           http::Response& resp);

// Routing by method and path pattern; "{name}" stands for one non-empty raw
// segment, handed to the handler percent-decoded once in Request::name.
class Router {
 public:
  explicit Router(RouterOptions options);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  void add(std::string method, std::string_view pattern, http::Handler handler);
  void addImmediate(std::string method, std::string_view pattern, Immediate answer,
                    AccessTokens tokens = {});
  // Routes behind the bearer-token check; an action is counted by the status
  // of its reply once the check has passed.
  void addProtected(std::string method, std::string_view pattern, http::Handler handler,
                    AccessTokens tokens, std::optional<Action> action = std::nullopt);
  void addProtected(std::string method, std::string_view pattern, http::Handler handler,
                    std::string token) {
    addProtected(std::move(method), pattern, std::move(handler),
                 AccessTokens{std::move(token), {}});
  }

  // The whole pipeline for one request. What needs no wait (the refusals,
  // the preflights, the immediate routes) is answered, counted and logged
  // before it returns nothing; for a route that waits on something it returns
  // the rest of the work, which the caller awaits. The router must outlive it.
  std::optional<boost::asio::awaitable<void>> respond(http::Request& req, http::Response& resp);

  // The same pipeline as one handler; the router must outlive it and stay
  // where it is.
  http::Handler handler();

  struct Route;

 private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<void> serve(http::Request& req, http::Response& resp);
  // Routes the request; the route whose handler is still to run, or null
  // when the reply is complete.
  const Route* route(http::Request& req, http::Response& resp, std::size_t& metricsRoute) const;
  // Runs a route's handler, then what follows every reply.
  boost::asio::awaitable<void> finish(const Route& r, http::Request& req, http::Response& resp,
                                      std::size_t metricsRoute, Clock::time_point started);
  // The route of the pattern that fits the path best (fixed segments first),
  // the first of that pattern's routes; null when none fits.
  const Route* bestFit(std::string_view path) const;
  // An action's count and audit entry once its reply is done.
  void noteAction(const Route& r, const http::Request& req, const http::Response& resp) const;
  // The crash guard's report and 500 for an exception out of a handler.
  void crashed(std::exception_ptr failure, const http::Request& req, http::Response& resp) const;
  // Counts the request (apart when the write limit cut it off) and writes its log line.
  void done(const http::Request& req, const http::Response& resp, std::size_t metricsRoute,
            Clock::time_point started, bool cutOff) const;

  RouterOptions options_;
  std::vector<Route> routes_;
  // By segment count, the index of each pattern's first route.
  std::vector<std::vector<std::size_t>> patternsBySize_;
};

// The routes of the whole API over the application's state, counted in
// `metrics`; request log lines go to the application's stdout writer, crash
// reports to its stderr writer. Both must outlive the router.
Router makeRouter(state::Application& app, metrics::Registry& metrics, state::JobTable& jobs,
                  audit::Trail* audit = nullptr);

}  // namespace tarnwick::api
