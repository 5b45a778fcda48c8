#include "api/router.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>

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

void writeStdout(std::string_view line) {
  // One write per line keeps concurrent lines whole.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

void writeStderr(std::string_view text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string lines = service::StderrLines(text, 3);
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);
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

RouterOptions defaultRouterOptions() {
  RouterOptions o;
  o.logLine = writeStdout;
  o.panicReport = writeStderr;
  o.colour = http::stdoutIsCharDevice();
  return o;
}

Router::Router(RouterOptions options) : options_(std::move(options)) {
  if (!options_.logLine) options_.logLine = writeStdout;
  if (!options_.panicReport) options_.panicReport = writeStderr;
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
    f.host = std::string(req.headers.get("Host").value_or(""));
    f.target = req.target;
    f.protocol = req.version;
    f.remote = req.remote;
    f.status = resp.status;
    f.bytes = resp.bodySize();
    f.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    options_.logLine(http::formatRequestLogLine(f, options_.colour));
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

}  // namespace

http::Handler NewRouter(const config::Config& cfg, RouterOptions options) {
  // Everything the routes use lives as long as the returned handler.
  struct Parts {
    Parts(const config::Config& c, RouterOptions o)
        : metrics(o.metrics ? o.metrics : &ownMetrics),
          jobs(o.jobs ? o.jobs : &ownJobs),
          router(withMetrics(std::move(o), metrics)),
          packages(c.Packages, cache, metrics, jobs),
          jobRoutes(*jobs),
          services(c.Services.Managed),
          timers(c.Timers.Managed),
          status(cache, c, packages),
          host(cache, rebootNotes),
          scrape(c, cache, packages, *metrics) {}
    static RouterOptions withMetrics(RouterOptions o, MetricsRegistry* m) {
      o.metrics = m;
      return o;
    }
    MetricsRegistry ownMetrics;
    MetricsRegistry* metrics;
    JobTable ownJobs{[](const std::string& line) { writeStderr(line + "\n"); }};
    JobTable* jobs;
    Router router;
    packageUpdateCache cache;
    packageHandler packages;
    jobHandler jobRoutes;
    serviceHandler services;
    timerHandler timers;
    statusHandler status;
    RebootNotes rebootNotes;
    hostHandler host;
    MetricsHandler scrape;
  };
  auto parts = std::make_shared<Parts>(cfg, std::move(options));
  Router& r = parts->router;
  const std::string& token = cfg.Server.Token;
  r.add("POST", "/api/auth/verify",
        [&token](http::Request& req, http::Response& resp) { return verify(token, req, resp); });

  auto bind = [p = parts.get()](auto member, auto Parts::*part) -> http::Handler {
    return [p, member, part](http::Request& req, http::Response& resp) {
      return ((p->*part).*member)(req, resp);
    };
  };
  const AccessTokens tokens{cfg.Server.Token, cfg.Server.ReadToken};
  r.addProtected(
      "GET", "/api/status",
      [p = parts.get()](http::Request& req, http::Response& resp) { return p->status(req, resp); },
      tokens);
  r.addProtected(
      "GET", "/api/host",
      [p = parts.get()](http::Request& req, http::Response& resp) { return p->host(req, resp); },
      tokens);
  r.addProtected("GET", "/api/packages", bind(&packageHandler::list, &Parts::packages), tokens);
  r.addProtected("POST", "/api/packages/refresh", bind(&packageHandler::refresh, &Parts::packages),
                 tokens, Action::PackageRefresh);
  r.addProtected("POST", "/api/packages/{name}/update",
                 bind(&packageHandler::update, &Parts::packages), tokens, Action::PackageUpdate);
  r.addProtected("GET", "/api/jobs", bind(&jobHandler::list, &Parts::jobRoutes), tokens);
  r.addProtected("GET", "/api/jobs/{name}", bind(&jobHandler::get, &Parts::jobRoutes), tokens);
  r.addProtected("GET", "/api/services", bind(&serviceHandler::list, &Parts::services), tokens);
  r.addProtected("POST", "/api/services/{name}/start",
                 bind(&serviceHandler::start, &Parts::services), tokens, Action::ServiceStart);
  r.addProtected("POST", "/api/services/{name}/stop", bind(&serviceHandler::stop, &Parts::services),
                 tokens, Action::ServiceStop);
  r.addProtected("POST", "/api/services/{name}/restart",
                 bind(&serviceHandler::restart, &Parts::services), tokens, Action::ServiceRestart);
  r.addProtected("GET", "/api/services/{name}/logs", bind(&serviceHandler::logs, &Parts::services),
                 tokens);
  r.addProtected("GET", "/api/services/{name}/details",
                 bind(&serviceHandler::details, &Parts::services), tokens);
  r.addProtected("GET", "/api/timers/{name}/details", bind(&timerHandler::details, &Parts::timers),
                 tokens);
  r.addProtected("GET", "/api/timers", bind(&timerHandler::list, &Parts::timers), tokens);
  r.addProtected("POST", "/api/timers/{name}/start", bind(&timerHandler::start, &Parts::timers),
                 tokens, Action::TimerStart);
  r.addProtected("POST", "/api/timers/{name}/stop", bind(&timerHandler::stop, &Parts::timers),
                 tokens, Action::TimerStop);
  r.addProtected(
      "GET", "/api/metrics",
      [p = parts.get()](http::Request& req, http::Response& resp) { return p->scrape(req, resp); },
      tokens);
  return [parts](http::Request& req, http::Response& resp) {
    return parts->router.handler()(req, resp);
  };
}

}  // namespace tarnwick::api
