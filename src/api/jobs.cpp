/*
 * Renders jobs from the job table as JSON, one alone or several as an array. Both handlers end in
 * the same writer, so a job has the same fields in either reply, and a field without a value is
 * written as null rather than left out.
 */
#include "api/jobs.hpp"

#include "api/json.hpp"
#include "api/records.hpp"
#include "api/reply.hpp"
#include "packagekit/enums.hpp"

namespace tarnwick::api {

namespace {

// Counts from the epoch and drops fractions of a microsecond; 1500000 is then written as
// 1970-01-01T00:00:01.5Z where local time is UTC.
std::int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Zero is a value: a percentage of 0 is written as 0, and only an unset optional gives null.
void optionalU32(JsonWriter& w, std::string_view key, const std::optional<std::uint32_t>& v) {
  w.key(key);
  if (v)
    w.u64(*v);
  else
    w.raw("null");
}

// Empty text counts as absent, so callers pass "" for an unset optional to get null.
void optionalText(JsonWriter& w, std::string_view key, std::string_view v) {
  w.key(key);
  if (v.empty())
    w.raw("null");
  else
    w.string(v);
}

void writeJob(JsonWriter& w, const state::Job& j) {
  w.beginObject();
  w.key("id").string(j.id);
  w.key("kind").string(state::jobKindText(j.kind));
  optionalText(w, "package", j.package);
  w.key("transaction").string(j.transaction);
  w.key("state").string(state::jobStateText(j.state));
  optionalText(w, "status", j.status ? packagekit::statusText(*j.status) : "");
  optionalU32(w, "percentage", j.percentage);
  optionalText(w, "exit", j.exit ? packagekit::exitText(*j.exit) : "");
  w.key("error");
  // The code decides: error text without a code does not reach the reply.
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
  // A unit with an empty result gives an object whose result is null; null for restart itself
  // means there is no unit.
  if (!j.restartUnit.empty()) {
    w.beginObject();
    w.key("unit").string(j.restartUnit);
    optionalText(w, "result", j.restartResult);
    w.endObject();
  } else {
    w.raw("null");
  }
  optionalText(w, "requireRestart",
               j.requireRestart ? packagekit::restartText(*j.requireRestart) : "");
  w.key("startedAt").timeMicros(micros(j.startedAt));
  w.key("endedAt");
  if (j.endedAt)
    w.timeMicros(micros(*j.endedAt));
  else
    w.raw("null");
  optionalText(w, "authorization", j.authorization);
  w.endObject();
}

}  // namespace

std::string jobJson(const state::Job& job) {
  JsonWriter w(512);
  writeJob(w, job);
  return std::move(w).take();
}

std::string jobsJson(const std::vector<state::Job>& jobs) {
  JsonWriter w(64 + jobs.size() * 400);
  w.beginArray();
  for (const auto& j : jobs) writeJob(w, j);
  w.endArray();
  return std::move(w).take();
}

boost::asio::awaitable<void> JobHandler::list(http::Request& req, http::Response& resp) {
  auto package = queryValue(req.query, "package");
  if (package)
    writeJSON(resp, jobsJson(jobs_.list(std::string_view(*package))));
  else
    writeJSON(resp, jobsJson(jobs_.list()));
  // Nothing is awaited here, so this statement is what makes the function a coroutine.
  co_return;
}

boost::asio::awaitable<void> JobHandler::get(http::Request& req, http::Response& resp) {
  auto job = jobs_.find(req.name);
  if (!job) {
    writeError(resp, "job not found", 404);
    co_return;
  }
  writeJSON(resp, jobJson(*job));
}

}  // namespace tarnwick::api
