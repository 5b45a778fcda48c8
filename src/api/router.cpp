#include "api/router.hpp"

#include <execinfo.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "api/auth.hpp"
#include "api/cors.hpp"
#include "api/host.hpp"
#include "api/jobs.hpp"
#include "api/json.hpp"
#include "api/metrics.hpp"
#include "api/packages.hpp"
#include "api/reply.hpp"
#include "api/status.hpp"
#include "api/units.hpp"
#include "audit/entries.hpp"
#include "http/percent.hpp"
#include "log/request_line.hpp"
#include "log/stderr.hpp"
#include "state/reboots.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;

struct Router::Route {
  std::string method;
  std::vector<std::string> segments;  // "{name}" marks the parameter
  int paramIndex = -1;
  std::size_t pattern = 0;  // the same for every route of the same pattern
  // Behind the token check: `tokens` opens it (the read token only for GET).
  bool guarded = false;
  bool reading = false;
  AccessTokens tokens;  // also what an immediate answer is given
  std::optional<Action> action;
  std::size_t metricsAction = 0;  // the action's index in the registry
  Immediate immediate = nullptr;  // when set, the reply is made at once
  http::Handler handler;
  std::size_t metricsRoute = metrics::Registry::kUnmatched;
};

namespace {

// Each action's label in the metrics and its kind in the audit trail, in the
// order of the enumeration (and of the metrics' series).
struct ActionNames {
  std::string_view metric;
  audit::Kind audit;
};
constexpr std::array<ActionNames, 7> kActions = {{
    {"service_start", audit::Kind::Start},
    {"service_stop", audit::Kind::Stop},
    {"service_restart", audit::Kind::Restart},
    {"timer_start", audit::Kind::Start},
    {"timer_stop", audit::Kind::Stop},
    {"package_refresh", audit::Kind::Refresh},
    {"package_update", audit::Kind::Update},
}};

const ActionNames& names(Action a) {
  return kActions[static_cast<std::size_t>(a)];
}

const std::array<std::string_view, 9> kKnownMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

// A path's segments in turn, as splitting it at every '/' after a leading one
// gives them: "/a//b/" has "a", "", "b" and "". Views into the path, no copy.
class Segments {
 public:
  explicit Segments(std::string_view path) : rest_(path) {
    if (rest_.starts_with('/')) rest_.remove_prefix(1);
  }
  // The next segment into `seg`; false once there is none.
  bool next(std::string_view& seg) {
    if (done_) return false;
    auto slash = rest_.find('/');
    seg = rest_.substr(0, slash);
    if (slash == std::string_view::npos)
      done_ = true;
    else
      rest_.remove_prefix(slash + 1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

std::string_view segmentAt(std::string_view path, std::size_t index) {
  Segments segs(path);
  std::string_view seg;
  for (std::size_t i = 0; segs.next(seg) && i < index; ++i) {
  }
  return seg;
}

// The most segments a pattern may have; a longer path fits none.
constexpr std::size_t kMostSegments = 16;
using Split = std::array<std::string_view, kMostSegments>;

// How well a pattern fits the path's segments, as many as the pattern has:
// nullopt when it does not; otherwise a key in which fixed segments rank
// before the parameter, segment by segment.
std::optional<unsigned> fit(const Router::Route& r, const Split& segs) {
  unsigned key = 0;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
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

// Whether the request's bearer token opens a guarded route.
bool opens(const Router::Route& r, const http::Request& req) {
  auto presented = tokenFromAuthorization(req.headers.get("Authorization"));
  // An empty read token is no token: it must never match a missing header.
  bool full = constantTimeEquals(presented, r.tokens.token);
  bool read = !r.tokens.readToken.empty() && constantTimeEquals(presented, r.tokens.readToken);
  return full || (r.reading && read);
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
  // Every action has its series from the start, in a fixed order.
  if (options_.metrics)
    for (const auto& a : kActions) options_.metrics->action(a.metric);
  if (!options_.logLine) options_.logLine = [](std::string_view) {};
  if (!options_.panicReport) options_.panicReport = [](std::string_view) {};
}

Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

void Router::add(std::string method, std::string_view pattern, http::Handler handler) {
  Route r;
  r.method = std::move(method);
  Segments segs(pattern);
  for (std::string_view seg; segs.next(seg);) {
    if (seg == "{name}") r.paramIndex = static_cast<int>(r.segments.size());
    r.segments.emplace_back(seg);
  }
  // Routes are ours, made at start: a longer pattern is a mistake in the code.
  assert(r.segments.size() <= kMostSegments);
  r.pattern = routes_.size();
  for (const Route& other : routes_)
    if (other.segments == r.segments) r.pattern = other.pattern;
  r.handler = std::move(handler);
  if (options_.metrics) r.metricsRoute = options_.metrics->route(pattern);
  if (r.pattern == routes_.size()) {
    if (patternsBySize_.size() <= r.segments.size()) patternsBySize_.resize(r.segments.size() + 1);
    patternsBySize_[r.segments.size()].push_back(routes_.size());
  }
  routes_.push_back(std::move(r));
}

void Router::addImmediate(std::string method, std::string_view pattern, Immediate answer,
                          AccessTokens tokens) {
  add(std::move(method), pattern, nullptr);
  routes_.back().immediate = answer;
  routes_.back().tokens = std::move(tokens);
}

void Router::addProtected(std::string method, std::string_view pattern, http::Handler handler,
                          AccessTokens tokens, std::optional<Action> action) {
  const bool reading = method == "GET";
  add(std::move(method), pattern, std::move(handler));
  Route& r = routes_.back();
  r.guarded = true;
  r.reading = reading;
  r.tokens = std::move(tokens);
  r.action = action;
  if (action && options_.metrics) r.metricsAction = options_.metrics->action(names(*action).metric);
}

http::Handler Router::handler() {
  return [this](http::Request& req, http::Response& resp) { return serve(req, resp); };
}

asio::awaitable<void> Router::serve(http::Request& req, http::Response& resp) {
  if (auto rest = respond(req, resp)) co_await std::move(*rest);
}

std::optional<asio::awaitable<void>> Router::respond(http::Request& req, http::Response& resp) {
  const auto started = Clock::now();
  std::size_t metricsRoute = metrics::Registry::kUnmatched;
  const Route* pending = nullptr;
  // Nothing here waits, so nothing here can be cut off by the write limit.
  try {
    if (isPreflight(req)) {
      if (const Route* r = bestFit(req.path)) metricsRoute = r->metricsRoute;
      answerPreflight(req, resp);
    } else {
      applyCors(req, resp);
      pending = route(req, resp, metricsRoute);
    }
  } catch (...) {
    crashed(std::current_exception(), req, resp);
  }
  if (pending) return finish(*pending, req, resp, metricsRoute, started);
  done(req, resp, metricsRoute, started, false);
  return std::nullopt;
}

asio::awaitable<void> Router::finish(const Route& r, http::Request& req, http::Response& resp,
                                     std::size_t metricsRoute, Clock::time_point started) {
  std::exception_ptr failure;
  try {
    co_await r.handler(req, resp);
    noteAction(r, req, resp);
  } catch (...) {
    failure = std::current_exception();
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  // A request cancelled by the write limit gets no reply, whatever its
  // handler wrote: it is counted apart, not under a status it never sent.
  const bool cutOff = cs.cancelled() != asio::cancellation_type::none;
  if (failure) {
    // A request whose time ran out is being torn down on purpose: no report.
    if (cutOff) {
      done(req, resp, metricsRoute, started, true);
      std::rethrow_exception(failure);
    }
    crashed(failure, req, resp);
  }
  // Counted and logged as the client gets it.
  if (options_.replyBudget && !cutOff) http::chargeReply(*options_.replyBudget, resp);
  done(req, resp, metricsRoute, started, cutOff);
}

void Router::noteAction(const Route& r, const http::Request& req,
                        const http::Response& resp) const {
  if (!r.action) return;
  if (options_.metrics)
    options_.metrics->countAction(r.metricsAction, resp.status == 0 ? 200 : resp.status);
  if (options_.audit) options_.audit->write(audit::actionEntry(names(*r.action).audit, req, resp));
}

void Router::crashed(std::exception_ptr failure, const http::Request& req,
                     http::Response& resp) const {
  options_.panicReport("\n panic: " + exceptionText(failure) + "\n\n" + stackText());
  auto conn = req.headers.get("Connection");
  if (!resp.wroteHeader() && !(conn && *conn == "Upgrade")) resp.writeHeader(500);
}

void Router::done(const http::Request& req, const http::Response& resp, std::size_t metricsRoute,
                  Clock::time_point started, bool cutOff) const {
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
  if (options_.metrics) {
    if (cutOff)
      options_.metrics->countCutOff(metricsRoute);
    else
      options_.metrics->observeRequest(metricsRoute, resp.status == 0 ? 200 : resp.status, took);
  }
  log::RequestLogFields f;
  f.time = std::chrono::system_clock::now();
  f.method = req.method;
  f.host = req.headers.get("Host").value_or("");
  f.target = req.target;
  f.protocol = req.version;
  f.remote = req.remote;
  f.status = resp.status;
  f.bytes = resp.bodySize();
  f.duration = took;
  // Made in a buffer the thread keeps, so that a line costs no allocation.
  thread_local std::string line;
  line.clear();
  log::appendRequestLogLine(line, f, options_.colour);
  options_.logLine(line);
}

const Router::Route* Router::bestFit(std::string_view path) const {
  // The path is split once; then only the patterns of its length are tried,
  // each with the first route of its own.
  Split segs;
  std::size_t count = 0;
  Segments walk(path);
  for (std::string_view seg; walk.next(seg);) {
    if (count == segs.size()) return nullptr;
    segs[count++] = seg;
  }
  if (count >= patternsBySize_.size()) return nullptr;
  const Route* best = nullptr;
  unsigned bestKey = 0;
  for (std::size_t i : patternsBySize_[count]) {
    const Route& r = routes_[i];
    auto key = fit(r, segs);
    if (key && (!best || *key > bestKey)) {
      best = &r;
      bestKey = *key;
    }
  }
  return best;
}

const Router::Route* Router::route(http::Request& req, http::Response& resp,
                                   std::size_t& metricsRoute) const {
  bool known = false;
  for (auto m : kKnownMethods)
    if (req.method == m) known = true;
  const Route* best = bestFit(req.path);
  if (best) metricsRoute = best->metricsRoute;
  if (!known) {
    resp.writeHeader(405);
    return nullptr;
  }
  if (!best) {
    writeError(resp, "404 page not found", 404);
    return nullptr;
  }
  for (const Route& r : routes_) {
    if (r.pattern != best->pattern || r.method != req.method) continue;
    if (r.paramIndex >= 0)
      http::percentDecodeOnce(segmentAt(req.path, static_cast<std::size_t>(r.paramIndex)),
                              req.name);
    else
      req.name.clear();
    if (r.guarded && !opens(r, req)) {
      writeError(resp, "unauthorized", 401);
      return nullptr;
    }
    if (r.immediate) {
      r.immediate(r.tokens, req, resp);
      return nullptr;
    }
    return &r;
  }
  for (const Route& r : routes_)
    if (r.pattern == best->pattern) resp.headers.add("Allow", r.method);
  resp.writeHeader(405);
  return nullptr;
}

namespace {

void verify(const AccessTokens& tokens, const http::Request& req, http::Response& resp) {
  auto presented = tokenFromAuthorization(req.headers.get("Authorization"));
  bool ok = constantTimeEquals(presented, tokens.token);
  writeJSON(resp, ok ? "{\"ok\":true}" : "{\"ok\":false}", ok ? 200 : 401);
}

// The metric's word for how an update job ended.
metrics::JobResult updateJobResult(state::JobState state) {
  switch (state) {
    case state::JobState::Finished:
      return metrics::JobResult::Success;
    case state::JobState::Failed:
      return metrics::JobResult::Failed;
    default:
      return metrics::JobResult::Lost;
  }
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

Router makeRouter(state::Application& app, metrics::Registry& metrics, state::JobTable& jobs,
                  audit::Trail* audit) {
  Router r(RouterOptions{
      .logLine = [&log = app.log()](std::string_view line) { log.out.write(line); },
      .colour = log::stdoutIsCharDevice(),
      .panicReport = [&log = app.log()](
                         std::string_view report) { log.err.write(log::stderrLines(report, 3)); },
      .metrics = &metrics,
      .audit = audit,
      .replyBudget = &app.replyBudget(),
  });
  const config::Config& cfg = app.config();
  r.addImmediate("POST", "/api/auth/verify", verify, AccessTokens{cfg.server.token, {}});

  const AccessTokens tokens{cfg.server.token, cfg.server.readToken};
  r.addProtected("GET", "/api/status", StatusHandler(app), tokens);
  // The reboots that finished jobs asked for, as they end.
  auto reboots = std::make_shared<state::RebootNotes>();
  jobs.addOnEnd([reboots](const state::Job& job) { reboots->noteEnded(job); });
  r.addProtected("GET", "/api/host", HostHandler(app, reboots), tokens);
  // How each update job ended, counted as it ends.
  jobs.addOnEnd([&metrics](const state::Job& job) {
    if (job.kind == state::JobKind::Update) metrics.countUpdateJob(updateJobResult(job.state));
  });
  const PackageHandler packages(app, &jobs);
  r.addProtected("GET", "/api/packages", on(packages, &PackageHandler::list), tokens);
  r.addProtected("POST", "/api/packages/refresh", on(packages, &PackageHandler::refresh), tokens,
                 Action::PackageRefresh);
  r.addProtected("POST", "/api/packages/{name}/update", on(packages, &PackageHandler::update),
                 tokens, Action::PackageUpdate);
  const JobHandler jobRoutes(jobs);
  r.addProtected("GET", "/api/jobs", on(jobRoutes, &JobHandler::list), tokens);
  r.addProtected("GET", "/api/jobs/{name}", on(jobRoutes, &JobHandler::get), tokens);
  using Kind = UnitHandler::Kind;
  const UnitHandler services(app, Kind::Service);
  r.addProtected("GET", "/api/services", on(services, &UnitHandler::list), tokens);
  r.addProtected("POST", "/api/services/{name}/start", on(services, &UnitHandler::start), tokens,
                 Action::ServiceStart);
  r.addProtected("POST", "/api/services/{name}/stop", on(services, &UnitHandler::stop), tokens,
                 Action::ServiceStop);
  r.addProtected("POST", "/api/services/{name}/restart", on(services, &UnitHandler::restart),
                 tokens, Action::ServiceRestart);
  r.addProtected("GET", "/api/services/{name}/logs", on(services, &UnitHandler::logs), tokens);
  r.addProtected("GET", "/api/services/{name}/details", on(services, &UnitHandler::details),
                 tokens);
  const UnitHandler timers(app, Kind::Timer);
  r.addProtected("GET", "/api/timers/{name}/details", on(timers, &UnitHandler::details), tokens);
  r.addProtected("GET", "/api/timers", on(timers, &UnitHandler::list), tokens);
  r.addProtected("POST", "/api/timers/{name}/start", on(timers, &UnitHandler::start), tokens,
                 Action::TimerStart);
  r.addProtected("POST", "/api/timers/{name}/stop", on(timers, &UnitHandler::stop), tokens,
                 Action::TimerStop);
  r.addProtected("GET", "/api/metrics", MetricsHandler(app, metrics), tokens);
  return r;
}

}  // namespace tarnwick::api
