// The update and refresh jobs of this run: what PackageKit accepted, how far
// it got and how it ended, held in memory only (the newest kKeep, and every
// one still running).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace tarnwick::api {

enum class JobKind { Update, Refresh };
enum class JobState { Queued, Running, Finished, Failed, Lost };

struct Job {
  std::string id;
  JobKind kind = JobKind::Update;
  std::string package;      // empty for a refresh
  std::string transaction;  // PackageKit's object path
  std::string remote;       // the client that asked for it ("address:port")
  JobState state = JobState::Queued;
  std::optional<std::uint32_t> status;      // PackageKit's Status
  std::optional<std::uint32_t> percentage;  // 0-100; none while PackageKit cannot say
  std::optional<std::uint32_t> exit;        // Finished's exit value
  std::optional<std::uint32_t> errorCode;   // the first ErrorCode
  std::string errorText;
  std::string lostReason;  // why the watch was dropped
  // Why the wait for PackageKit's authorization ended without seeing it: a
  // refusal, no decision in time, no answer to the call. Empty otherwise.
  std::string authorization;
  std::string restartUnit;    // the unit an update restarts, if configured
  std::string restartResult;  // "restarted", "failed: ..." or the reason it was not done
  std::optional<std::uint32_t> requireRestart;  // the strongest RequireRestart seen
  // The packages whose RequireRestart asked for a reboot of the host, each once.
  std::vector<std::string> rebootPackages;
  std::chrono::system_clock::time_point startedAt{};
  std::optional<std::chrono::system_clock::time_point> endedAt;

  bool ended() const {
    return state == JobState::Finished || state == JobState::Failed || state == JobState::Lost;
  }
};

// The JSON texts of a job's enumerations.
std::string_view jobKindText(JobKind k);
std::string_view jobStateText(JobState s);
// PackageKit's names for its Status, Exit and RequireRestart values ("" when unknown).
std::string_view packageKitStatusText(std::uint32_t status);
std::string_view packageKitExitText(std::uint32_t exit);
std::string_view packageKitRestartText(std::uint32_t restart);

// Whether RequireRestart value `restart` asks for a reboot of the host
// (system, security-system); a session or an application restarts without one.
bool asksReboot(std::uint32_t restart);

// A job being started: the requests that ask for the same job meanwhile wait
// for the reply of the request that starts it, and answer the same. Thread-safe.
class JobStart {
 public:
  // What the starting request answered: 202 with its job's Location, or an
  // error (status and message).
  struct Reply {
    int status = 0;  // 0: it ended without a reply
    std::string body;
    std::string location;
  };

  JobStart() = default;
  JobStart(const JobStart&) = delete;
  JobStart& operator=(const JobStart&) = delete;

  // The starter's reply, once; wakes every waiter.
  void finish(Reply reply);
  // The starter's reply, or nullopt when none came by the deadline (or the
  // waiter was canceled).
  boost::asio::awaitable<std::optional<Reply>> wait(std::chrono::steady_clock::time_point deadline);

 private:
  struct Waiter;
  std::mutex mu_;
  std::optional<Reply> reply_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// How a request for a job stands against the jobs under way (the join rule):
// a refresh joins the refresh that is queued, running or being started; an
// update joins the update job, or the start, that holds all its packages; an
// update that shares only some of its packages with a job is refused, naming
// that job, and one that shares some with a start waits for it and looks again.
struct JobClaim {
  enum class Kind {
    Start,     // none to join: this request starts the job (`start` is its own)
    Join,      // the job `jobId` is queued or running
    Wait,      // `start` is under way; its reply is this request's when `covers`
    Conflict,  // the job `jobId` holds only some of the packages
  };
  Kind kind = Kind::Start;
  std::string jobId;
  std::shared_ptr<JobStart> start;
  bool covers = false;
};

// Thread-safe. Ids read "<prefix>-<n>": the prefix is drawn once per table (one
// per start of the program), n counts up and never repeats.
class JobTable {
 public:
  static constexpr std::size_t kKeep = 100;
  using Log = std::function<void(const std::string&)>;

  // `log` receives a line for every job that is lost; default: none.
  explicit JobTable(Log log = {}, std::string prefix = {});

  using OnEnd = std::function<void(const Job&)>;
  // Each hook hears every job once, as it ends (finished, failed or lost),
  // outside the table's lock, in the order the hooks were added. Add them
  // before the first job is added.
  void addOnEnd(OnEnd onEnd) { onEnd_.push_back(std::move(onEnd)); }

  // A new job in state queued, started now; returns its id.
  std::string add(JobKind kind, std::string package, std::string transaction,
                  std::string restartUnit = {}, std::string remote = {});
  // Changes the job under the lock; false when it is no longer held.
  bool update(const std::string& id, const std::function<void(Job&)>& change);
  // Marks the job lost for `reason` and logs it, unless it has ended already.
  void lose(const std::string& id, const std::string& reason);
  // Marks every job that has not ended lost for `reason`, logging each; returns
  // how many there were.
  std::size_t loseAll(const std::string& reason);

  // The join rule for a request for a job of `kind` over `packages` (none for
  // a refresh). A Start claim must be ended with endStart().
  JobClaim claim(JobKind kind, std::vector<std::string> packages);
  // The start is over (its job, if any, already added): later claims no longer
  // see it, and its waiters get `reply`.
  void endStart(const std::shared_ptr<JobStart>& start, JobStart::Reply reply);

  std::optional<Job> find(const std::string& id) const;
  // Newest first; only the package's jobs when `package` is set.
  std::vector<Job> list(std::optional<std::string_view> package = std::nullopt) const;

  const std::string& prefix() const { return prefix_; }

 private:
  std::shared_ptr<Job> findLocked(const std::string& id) const;
  void loseLocked(Job& job, const std::string& reason);
  void ended(const Job& job) const;

  Log log_;
  std::vector<OnEnd> onEnd_;
  std::string prefix_;
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::deque<std::shared_ptr<Job>> jobs_;  // oldest first
  struct Starting {
    JobKind kind;
    std::vector<std::string> packages;
    std::shared_ptr<JobStart> start;
  };
  std::vector<Starting> starting_;
};

// Whether RequireRestart value `incoming` asks for more than `current` (the
// system before the session before one application).
bool strongerRestart(std::optional<std::uint32_t> current, std::uint32_t incoming);

// One job, and a list of them, as the API writes them.
std::string jobJson(const Job& job);
std::string jobsJson(const std::vector<Job>& jobs);

// GET /api/jobs (newest first; `package=NAME` keeps that package's) and
// GET /api/jobs/{id}.
class jobHandler {
 public:
  explicit jobHandler(const JobTable& jobs) : jobs_(jobs) {}
  boost::asio::awaitable<void> list(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> get(http::Request& req, http::Response& resp);

 private:
  const JobTable& jobs_;
};

}  // namespace tarnwick::api
