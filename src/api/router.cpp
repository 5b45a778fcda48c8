#include "api/router.hpp"

#include <execinfo.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "api/audit.hpp"
#include "api/auth.hpp"
#include "api/cors.hpp"
#include "api/host.hpp"
#include "api/json.hpp"
#include "api/metrics.hpp"
#include "api/packages.hpp"
#include "api/reply.hpp"
#include "api/services.hpp"
#include "api/status.hpp"
#include "http/percent.hpp"
#include "http/reqlog.hpp"
#include "service/notify.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;

struct Router::Route {
  std::string method;
  std::vector<std::string> segments;  // "{name}" marks the parameter
  int paramIndex = -1;
  http::Handler handler;
  std::size_t metricsRoute = MetricsRegistry::kUnmatched;
};

namespace {

const std::array<std::string_view, 9> kKnownMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// How well a pattern fits the path: nullopt when it does not; otherwise a key
// in which fixed segments rank before the parameter, segment by segment.
std::optional<unsigned> fit(const Router::Route& r, const std::vector<std::string_view>& segs) {
  if (r.segments.size() != segs.size()) return std::nullopt;
  unsigned key = 0;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    key <<= 1;
    if (static_cast<int>(i) == r.paramIndex) {
      if (segs[i].empty()) return std::nullopt;
    } else {
      if (segs[i] != r.segments[i]) return std::nullopt;
      key |= 1;
    }
  }
  return key;
}

std::string stackText() {
  std::array<void*, 64> frames{};
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  char** names = ::backtrace_symbols(frames.data(), n);
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += names != nullptr ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

}  // namespace

Router::Router(RouterOptions options) : options_(std::move(options)) {
  if (!options_.logLine) options_.logLine = [](std::string_view) {};
  if (!options_.panicReport) options_.panicReport = [](std::string_view) {};
}

void Router::add(std::string method, std::string_view pattern, http::Handler handler) {
  auto r = std::make_shared<Route>();
  r->method = std::move(method);
  auto segs = splitPath(pattern);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (segs[i] == "{name}") r->paramIndex = static_cast<int>(i);
    r->segments.emplace_back(segs[i]);
  }
  r->handler = std::move(handler);
  if (options_.metrics) r->metricsRoute = options_.metrics->route(pattern);
  routes_.push_back(std::move(r));
}

void Router::addProtected(std::string method, std::string_view pattern, http::Handler handler,
                          AccessTokens tokens, std::optional<Action> action) {
  const bool reading = method == "GET";
  add(std::move(method), pattern,
      [tokens = std::move(tokens), reading, action, metrics = options_.metrics,
       trail = options_.audit, handler = std::move(handler)](
          http::Request& req, http::Response& resp) -> asio::awaitable<void> {
        auto presented = tokenFromAuthorization(req.headers.get("Authorization"));
        // An empty read token is no token: it must never match a missing header.
        bool full = constantTimeEquals(presented, tokens.token);
        bool read = !tokens.readToken.empty() && constantTimeEquals(presented, tokens.readToken);
        if (!full && !(reading && read)) {
          writeError(resp, "unauthorized", 401);
          co_return;
        }
        co_await handler(req, resp);
        if (action && metrics) metrics->countAction(*action, resp.status == 0 ? 200 : resp.status);
        if (action && trail) trail->write(actionEntry(*action, req, resp));
      });
}

http::Handler Router::handler() {
  return [this](http::Request& req, http::Response& resp) { return serve(req, resp); };
}

asio::awaitable<void> Router::serve(http::Request& req, http::Response& resp) {
  const auto started = std::chrono::steady_clock::now();
  auto log = [&] {
    http::RequestLogFields f;
    f.time = std::chrono::system_clock::now();
    f.method = req.method;
    f.host = req.headers.get("Host").value_or("");
    f.target = req.target;
    f.protocol = req.version;
    f.remote = req.remote;
    f.status = resp.status;
    f.bytes = resp.bodySize();
    f.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    // Made in a buffer the thread keeps, so that a line costs no allocation.
    thread_local std::string line;
    line.clear();
    http::appendRequestLogLine(line, f, options_.colour);
    options_.logLine(line);
  };
  std::size_t metricsRoute = MetricsRegistry::kUnmatched;
  // A request cancelled by the write limit gets no reply, whatever its
  // handler wrote: it is counted apart, not under a status it never sent.
  auto count = [&](bool cutOff) {
    if (!options_.metrics) return;
    if (cutOff) {
      options_.metrics->countCutOff(metricsRoute);
      return;
    }
    options_.metrics->observeRequest(metricsRoute, resp.status == 0 ? 200 : resp.status,
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - started));
  };

  std::exception_ptr failure;
  try {
    if (isPreflight(req)) {
      auto found = candidates(splitPath(req.path));
      if (!found.empty()) metricsRoute = found.front()->metricsRoute;
      answerPreflight(req, resp);
    } else {
      applyCors(req, resp);
      co_await route(req, resp, metricsRoute);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A request whose time ran out is being torn down on purpose: no report.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      count(true);
      log();
      std::rethrow_exception(failure);
    }
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    options_.panicReport("\n panic: " + what + "\n\n" + stackText());
    auto conn = req.headers.get("Connection");
    if (!resp.wroteHeader() && !(conn && *conn == "Upgrade")) resp.writeHeader(500);
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  count(cs.cancelled() != asio::cancellation_type::none);
  log();
}

std::vector<Router::Route*> Router::candidates(const std::vector<std::string_view>& segs) const {
  std::optional<unsigned> best;
  std::vector<Route*> matched;  // every route of the best-fitting pattern
  for (const auto& r : routes_) {
    auto key = fit(*r, segs);
    if (!key) continue;
    if (!best || *key > *best) {
      best = key;
      matched.clear();
    }
    if (*key == *best) matched.push_back(r.get());
  }
  return matched;
}

asio::awaitable<void> Router::route(http::Request& req, http::Response& resp,
                                    std::size_t& metricsRoute) {
  bool known = false;
  for (auto m : kKnownMethods)
    if (req.method == m) known = true;
  auto segs = splitPath(req.path);
  auto matched = candidates(segs);
  if (!matched.empty()) metricsRoute = matched.front()->metricsRoute;
  if (!known) {
    resp.writeHeader(405);
    co_return;
  }
  if (matched.empty()) {
    writeError(resp, "404 page not found", 404);
    co_return;
  }
  for (Route* r : matched) {
    if (r->method != req.method) continue;
    req.name = r->paramIndex >= 0
                   ? http::percentDecodeOnce(segs[static_cast<std::size_t>(r->paramIndex)])
                   : "";
    co_await r->handler(req, resp);
    co_return;
  }
  for (Route* r : matched) resp.headers.add("Allow", r->method);
  resp.writeHeader(405);
}

namespace {

asio::awaitable<void> verify(const std::string& token, http::Request& req, http::Response& resp) {
  auto presented = tokenFromAuthorization(req.headers.get("Authorization"));
  bool ok = constantTimeEquals(presented, token);
  writeJSON(resp, ok ? "{\"ok\":true}" : "{\"ok\":false}", ok ? 200 : 401);
  co_return;
}

// A route's handler: a member of its own copy of an endpoint object.
template <typename Endpoints>
http::Handler on(Endpoints endpoints,
                 asio::awaitable<void> (Endpoints::*member)(http::Request&, http::Response&)) {
  return
      [endpoints = std::move(endpoints), member](http::Request& req, http::Response& resp) mutable {
        return (endpoints.*member)(req, resp);
      };
}

}  // namespace

Router NewRouter(app::Application& app, MetricsRegistry& metrics, JobTable& jobs,
                 audit::Trail* audit) {
  Router r(RouterOptions{
      .logLine = [&log = app.log()](std::string_view line) { log.out.write(line); },
      .colour = http::stdoutIsCharDevice(),
      .panicReport =
          [&log = app.log()](std::string_view report) {
            log.err.write(service::StderrLines(report, 3));
          },
      .metrics = &metrics,
      .audit = audit,
  });
  const config::Config& cfg = app.config();
  const std::string& token = cfg.Server.Token;
  r.add("POST", "/api/auth/verify",
        [&token](http::Request& req, http::Response& resp) { return verify(token, req, resp); });

  const AccessTokens tokens{cfg.Server.Token, cfg.Server.ReadToken};
  r.addProtected("GET", "/api/status", StatusHandler(app), tokens);
  // The reboots that finished jobs asked for, as they end.
  auto reboots = std::make_shared<RebootNotes>();
  jobs.addOnEnd([reboots](const Job& job) { reboots->noteEnded(job); });
  r.addProtected("GET", "/api/host", HostHandler(app, reboots), tokens);
  const PackageHandler packages(app, &metrics, &jobs);
  r.addProtected("GET", "/api/packages", on(packages, &PackageHandler::list), tokens);
  r.addProtected("POST", "/api/packages/refresh", on(packages, &PackageHandler::refresh), tokens,
                 Action::PackageRefresh);
  r.addProtected("POST", "/api/packages/{name}/update", on(packages, &PackageHandler::update),
                 tokens, Action::PackageUpdate);
  const jobHandler jobRoutes(jobs);
  r.addProtected("GET", "/api/jobs", on(jobRoutes, &jobHandler::list), tokens);
  r.addProtected("GET", "/api/jobs/{name}", on(jobRoutes, &jobHandler::get), tokens);
  const ServiceHandler services(app);
  r.addProtected("GET", "/api/services", on(services, &ServiceHandler::list), tokens);
  r.addProtected("POST", "/api/services/{name}/start", on(services, &ServiceHandler::start), tokens,
                 Action::ServiceStart);
  r.addProtected("POST", "/api/services/{name}/stop", on(services, &ServiceHandler::stop), tokens,
                 Action::ServiceStop);
  r.addProtected("POST", "/api/services/{name}/restart", on(services, &ServiceHandler::restart),
                 tokens, Action::ServiceRestart);
  r.addProtected("GET", "/api/services/{name}/logs", on(services, &ServiceHandler::logs), tokens);
  r.addProtected("GET", "/api/services/{name}/details", on(services, &ServiceHandler::details),
                 tokens);
  const TimerHandler timers(app);
  r.addProtected("GET", "/api/timers/{name}/details", on(timers, &TimerHandler::details), tokens);
  r.addProtected("GET", "/api/timers", on(timers, &TimerHandler::list), tokens);
  r.addProtected("POST", "/api/timers/{name}/start", on(timers, &TimerHandler::start), tokens,
                 Action::TimerStart);
  r.addProtected("POST", "/api/timers/{name}/stop", on(timers, &TimerHandler::stop), tokens,
                 Action::TimerStop);
  r.addProtected("GET", "/api/metrics", MetricsHandler(app, metrics), tokens);
  return r;
}

}  // namespace tarnwick::api
