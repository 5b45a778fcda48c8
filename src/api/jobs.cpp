#include "api/jobs.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/json.hpp"
#include "api/records.hpp"
#include "api/reply.hpp"
#include "async/one_shot.hpp"

namespace tarnwick::api {

namespace {

std::string randomPrefix() {
  std::random_device rd;
  std::array<char, 9> buf{};
  std::snprintf(buf.data(), buf.size(), "%08x", static_cast<unsigned>(rd()));
  return std::string(buf.data());
}

std::int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

void optionalU32(JsonWriter& w, std::string_view key, const std::optional<std::uint32_t>& v) {
  w.key(key);
  if (v)
    w.u64(*v);
  else
    w.raw("null");
}

void optionalText(JsonWriter& w, std::string_view key, std::string_view v) {
  w.key(key);
  if (v.empty())
    w.raw("null");
  else
    w.string(v);
}

void writeJob(JsonWriter& w, const Job& j) {
  w.beginObject();
  w.key("id").string(j.id);
  w.key("kind").string(jobKindText(j.kind));
  optionalText(w, "package", j.package);
  w.key("transaction").string(j.transaction);
  w.key("state").string(jobStateText(j.state));
  optionalText(w, "status", j.status ? packageKitStatusText(*j.status) : "");
  optionalU32(w, "percentage", j.percentage);
  optionalText(w, "exit", j.exit ? packageKitExitText(*j.exit) : "");
  w.key("error");
  if (j.errorCode) {
    w.beginObject();
    w.key("code").u64(*j.errorCode);
    w.key("text").string(j.errorText);
    w.endObject();
  } else {
    w.raw("null");
  }
  optionalText(w, "lost", j.lostReason);
  w.key("restart");
  if (!j.restartUnit.empty()) {
    w.beginObject();
    w.key("unit").string(j.restartUnit);
    optionalText(w, "result", j.restartResult);
    w.endObject();
  } else {
    w.raw("null");
  }
  optionalText(w, "requireRestart",
               j.requireRestart ? packageKitRestartText(*j.requireRestart) : "");
  w.key("startedAt").timeMicros(micros(j.startedAt));
  w.key("endedAt");
  if (j.endedAt)
    w.timeMicros(micros(*j.endedAt));
  else
    w.raw("null");
  optionalText(w, "authorization", j.authorization);
  w.endObject();
}

// How strongly a RequireRestart value asks: the system before the session
// before one application; none and unknown not at all. PackageKit's values:
// 2 application, 3 session, 4 system, 5 security-session, 6 security-system.
int restartRank(std::uint32_t r) {
  switch (r) {
    case 4:
    case 6:
      return 3;
    case 3:
    case 5:
      return 2;
    case 2:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

std::string_view jobKindText(JobKind k) {
  return k == JobKind::Update ? "update" : "refresh";
}

std::string_view jobStateText(JobState s) {
  switch (s) {
    case JobState::Queued:
      return "queued";
    case JobState::Running:
      return "running";
    case JobState::Finished:
      return "finished";
    case JobState::Failed:
      return "failed";
    case JobState::Lost:
      return "lost";
  }
  return "";
}

std::string_view packageKitStatusText(std::uint32_t status) {
  static constexpr std::array<std::string_view, 37> kNames = {
      "unknown",
      "wait",
      "setup",
      "running",
      "query",
      "info",
      "remove",
      "refresh-cache",
      "download",
      "install",
      "update",
      "cleanup",
      "obsolete",
      "dep-resolve",
      "sig-check",
      "test-commit",
      "commit",
      "request",
      "finished",
      "cancel",
      "download-repository",
      "download-packagelist",
      "download-filelist",
      "download-changelog",
      "download-group",
      "download-updateinfo",
      "repackaging",
      "loading-cache",
      "scan-applications",
      "generate-package-list",
      "waiting-for-lock",
      "waiting-for-auth",
      "scan-process-list",
      "check-executable-files",
      "check-libraries",
      "copy-files",
      "run-hook",
  };
  return status < kNames.size() ? kNames[status] : "unknown";
}

std::string_view packageKitExitText(std::uint32_t exit) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "unknown",          "success",
      "failed",           "cancelled",
      "key-required",     "eula-required",
      "killed",           "media-change-required",
      "need-untrusted",   "cancelled-priority",
      "skip-transaction", "repair-required"};
  return exit < kNames.size() ? kNames[exit] : "unknown";
}

std::string_view packageKitRestartText(std::uint32_t restart) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "unknown", "none", "application", "session", "system", "security-session", "security-system"};
  return restart < kNames.size() ? kNames[restart] : "unknown";
}

JobTable::JobTable(Log log, std::string prefix)
    : log_(std::move(log)), prefix_(prefix.empty() ? randomPrefix() : std::move(prefix)) {}

std::string JobTable::add(JobKind kind, std::string package, std::string transaction,
                          std::string restartUnit, std::string remote) {
  auto job = std::make_shared<Job>();
  job->kind = kind;
  job->package = std::move(package);
  job->transaction = std::move(transaction);
  job->restartUnit = std::move(restartUnit);
  job->remote = std::move(remote);
  job->startedAt = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  job->id = prefix_ + "-" + std::to_string(next_++);
  jobs_.push_back(job);
  // The oldest jobs that have ended make room; one still running is kept
  // however many came after it, so that its outcome and reboot note still come.
  for (auto it = jobs_.begin(); jobs_.size() > kKeep && it != jobs_.end();)
    it = (*it)->ended() ? jobs_.erase(it) : std::next(it);
  return job->id;
}

std::shared_ptr<Job> JobTable::findLocked(const std::string& id) const {
  for (const auto& j : jobs_)
    if (j->id == id) return j;
  return nullptr;
}

bool JobTable::update(const std::string& id, const std::function<void(Job&)>& change) {
  std::optional<Job> ended;
  {
    std::lock_guard lock(mu_);
    auto job = findLocked(id);
    if (!job) return false;
    const bool before = job->ended();
    change(*job);
    if (!before && job->ended() && !onEnd_.empty()) ended = *job;
  }
  if (ended) this->ended(*ended);
  return true;
}

void JobTable::ended(const Job& job) const {
  for (const auto& hook : onEnd_) hook(job);
}

void JobTable::loseLocked(Job& job, const std::string& reason) {
  job.state = JobState::Lost;
  job.lostReason = reason;
  job.endedAt = std::chrono::system_clock::now();
  if (!log_) return;
  std::string line = "job " + job.id + " (" + std::string(jobKindText(job.kind));
  if (!job.package.empty()) line += " " + job.package;
  line += ", transaction " + job.transaction + ") lost: " + reason;
  if (!job.restartUnit.empty()) line += "; " + job.restartUnit + " will not be restarted";
  log_(line);
}

void JobTable::lose(const std::string& id, const std::string& reason) {
  update(id, [&](Job& j) {
    if (!j.ended()) loseLocked(j, reason);
  });
}

std::size_t JobTable::loseAll(const std::string& reason) {
  std::vector<Job> lost;
  {
    std::lock_guard lock(mu_);
    for (const auto& j : jobs_) {
      if (j->ended()) continue;
      loseLocked(*j, reason);
      lost.push_back(*j);
    }
  }
  for (const auto& j : lost) ended(j);
  return lost.size();
}

namespace {

// How many of `wanted` the job's packages hold.
std::size_t held(const std::vector<std::string>& wanted, const std::vector<std::string>& holding) {
  return static_cast<std::size_t>(std::count_if(wanted.begin(), wanted.end(), [&](const auto& p) {
    return std::find(holding.begin(), holding.end(), p) != holding.end();
  }));
}

}  // namespace

JobClaim JobTable::claim(JobKind kind, std::vector<std::string> packages) {
  std::lock_guard lock(mu_);
  // A refresh holds no packages and joins any refresh; an update joins the
  // job that holds all of its packages.
  auto covered = [&](std::size_t n) { return kind == JobKind::Refresh || n == packages.size(); };
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    const Job& j = **it;
    if (j.ended() || j.kind != kind) continue;
    const std::vector<std::string> holding{j.package};
    const std::size_t n = kind == JobKind::Refresh ? 0 : held(packages, holding);
    if (covered(n)) return JobClaim{JobClaim::Kind::Join, j.id, nullptr, true};
    if (n > 0) return JobClaim{JobClaim::Kind::Conflict, j.id, nullptr, false};
  }
  for (const auto& s : starting_) {
    if (s.kind != kind) continue;
    const std::size_t n = kind == JobKind::Refresh ? 0 : held(packages, s.packages);
    if (covered(n) || n > 0) return JobClaim{JobClaim::Kind::Wait, {}, s.start, covered(n)};
  }
  auto start = std::make_shared<JobStart>();
  starting_.push_back(Starting{kind, std::move(packages), start});
  return JobClaim{JobClaim::Kind::Start, {}, std::move(start), true};
}

void JobTable::endStart(const std::shared_ptr<JobStart>& start, JobStart::Reply reply) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(starting_, [&](const Starting& s) { return s.start == start; });
  }
  start->finish(std::move(reply));
}

struct JobStart::Waiter {
  boost::asio::any_io_executor ex;
  std::shared_ptr<async::OneShot<std::optional<Reply>>> shot;
};

void JobStart::finish(Reply reply) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (reply_) return;
    reply_ = reply;
    waiters.swap(waiters_);
  }
  // Each waiter's wait is completed on its own executor.
  for (auto& w : waiters)
    boost::asio::post(w->ex, [shot = w->shot, reply] { shot->complete(reply); });
}

boost::asio::awaitable<std::optional<JobStart::Reply>> JobStart::wait(
    std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(
      Waiter{ex, std::make_shared<async::OneShot<std::optional<Reply>>>(std::nullopt)});
  {
    std::lock_guard lock(mu_);
    if (reply_) co_return reply_;
    waiters_.push_back(waiter);
  }
  boost::asio::steady_timer timer(ex, deadline);
  timer.async_wait([weak = std::weak_ptr(waiter->shot)](boost::system::error_code ec) {
    if (ec) return;
    if (auto shot = weak.lock()) shot->complete(std::nullopt);
  });
  auto reply = co_await waiter->shot->wait();
  timer.cancel();
  {
    std::lock_guard lock(mu_);
    std::erase(waiters_, waiter);
  }
  co_return reply;
}

std::optional<Job> JobTable::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto job = findLocked(id);
  if (!job) return std::nullopt;
  return *job;
}

std::vector<Job> JobTable::list(std::optional<std::string_view> package) const {
  std::lock_guard lock(mu_);
  std::vector<Job> out;
  out.reserve(jobs_.size());
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it)
    if (!package || (*it)->package == *package) out.push_back(**it);
  return out;
}

std::string jobJson(const Job& job) {
  JsonWriter w(512);
  writeJob(w, job);
  return std::move(w).take();
}

std::string jobsJson(const std::vector<Job>& jobs) {
  JsonWriter w(64 + jobs.size() * 400);
  w.beginArray();
  for (const auto& j : jobs) writeJob(w, j);
  w.endArray();
  return std::move(w).take();
}

bool asksReboot(std::uint32_t restart) {
  return restartRank(restart) == 3;
}

bool strongerRestart(std::optional<std::uint32_t> current, std::uint32_t incoming) {
  return !current || restartRank(incoming) > restartRank(*current);
}

boost::asio::awaitable<void> jobHandler::list(http::Request& req, http::Response& resp) {
  auto package = queryValue(req.query, "package");
  if (package)
    writeJSON(resp, jobsJson(jobs_.list(std::string_view(*package))));
  else
    writeJSON(resp, jobsJson(jobs_.list()));
  co_return;
}

boost::asio::awaitable<void> jobHandler::get(http::Request& req, http::Response& resp) {
  auto job = jobs_.find(req.name);
  if (!job) {
    writeError(resp, "job not found", 404);
    co_return;
  }
  writeJSON(resp, jobJson(*job));
}

}  // namespace tarnwick::api
