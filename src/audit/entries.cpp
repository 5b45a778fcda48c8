/*
 * Turns what the API did into audit::Entry values, the form Trail::write takes. One builder reads
 * a request and the reply it got, the other a job that has ended; neither keeps state or sends
 * anything. Both first settle success, which later picks the journal priority, then build the
 * readable message and the separate fields side by side. An action and the job it started carry
 * the same TARNWICK_JOB value, so the two entries can be matched.
 */
#include "audit/entries.hpp"

#include "packagekit/enums.hpp"

namespace tarnwick::audit {

namespace {

// A trailing line end would break the one-line message this text is put into. Line breaks inside
// the text stay.
std::string withoutLineFeed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string clientAddress(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    // "[::1]:5000" has its bracket at 4, so 3 characters from 1 give "::1". Without a closing
    // bracket, npos takes the rest of the string.
    return std::string(remote.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos || remote.find(':') != colon) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

audit::Entry actionEntry(audit::Kind kind, const http::Request& req, const http::Response& resp) {
  audit::Entry e;
  e.kind = kind;
  // A reply whose status was left at 0 counts as 200, and so as a success.
  const int status = resp.status == 0 ? 200 : resp.status;
  e.success = status < 400;
  e.remote = clientAddress(req.remote);
  const std::string verb(audit::actionName(e.kind));
  if (e.kind == audit::Kind::Refresh) {
    e.message = "package list refresh";
  } else {
    e.subjectField = e.kind == audit::Kind::Update ? "PACKAGE" : "UNIT";
    e.subject = req.name;
    e.message = verb + " of " + req.name;
  }
  e.message += " requested by " + e.remote;
  const std::string job = std::string(resp.headers.get("Location").value_or(""));
  const std::string_view prefix = "/api/jobs/";
  // Must stay the first extra field: the accepted message below looks for the job's id only at the
  // front.
  if (job.starts_with(prefix)) e.extra.emplace_back("TARNWICK_JOB", job.substr(prefix.size()));
  e.extra.emplace_back("TARNWICK_STATUS", std::to_string(status));
  if (!e.success) {
    std::string text = withoutLineFeed(resp.body);
    e.result = "failed: " + text;
    e.message += " failed (" + std::to_string(status) + "): " + text;
  } else if (status == 202) {
    e.result = "accepted";
    e.message += ": accepted";
    if (!e.extra.empty() && e.extra.front().first == "TARNWICK_JOB")
      e.message += " as job " + e.extra.front().second;
  } else {
    e.result = "done";
    e.message += ": done";
  }
  return e;
}

audit::Entry jobEntry(const state::Job& job) {
  audit::Entry e;
  e.kind = audit::Kind::JobOutcome;
  // A finished update is still logged as an error when its restart ended in anything but
  // "restarted". An empty restart result does not count against it.
  e.success = job.state == state::JobState::Finished &&
              (job.restartResult.empty() || job.restartResult == "restarted");
  e.remote = clientAddress(job.remote);
  e.result = std::string(state::jobStateText(job.state));
  std::string what = std::string(state::jobKindText(job.kind)) + " job " + job.id;
  if (job.kind == state::JobKind::Update) {
    e.subjectField = "PACKAGE";
    e.subject = job.package;
    what = job.package + ": " + what;
  } else {
    what = "package list " + what;
  }
  e.message = what + " " + e.result;
  if (job.state == state::JobState::Failed) {
    // The job's own error text goes before PackageKit's exit; with neither, the message ends at
    // the job's state.
    if (!job.errorText.empty())
      e.message += ": " + job.errorText;
    else if (job.exit)
      e.message += ": PackageKit's exit " + std::string(packagekit::exitText(*job.exit));
  } else if (job.state == state::JobState::Lost) {
    e.message += ": " + job.lostReason;
  }
  if (!job.restartUnit.empty()) {
    std::string restart = job.restartResult.empty() ? "not done" : job.restartResult;
    e.message += "; " + job.restartUnit + " " + restart;
    e.extra.emplace_back("TARNWICK_RESTART_UNIT", job.restartUnit);
    e.extra.emplace_back("TARNWICK_RESTART", restart);
  }
  e.extra.emplace_back("TARNWICK_JOB", job.id);
  e.extra.emplace_back("TARNWICK_TRANSACTION", job.transaction);
  if (job.errorCode) e.extra.emplace_back("TARNWICK_ERROR", job.errorText);
  return e;
}

}  // namespace tarnwick::audit
