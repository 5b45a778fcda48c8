/*
 * Starts the boxes and the Prometheus server that tests run against, and reads query results back
 * over HTTP. Boxes drives an external script through shell(), while Prometheus forks the server
 * itself; both tie what they started to the object's lifetime and stop it in the destructor. A
 * query is percent-encoded, fetched by apiGet(), stripped of chunk framing if need be, and turned
 * into samples. Failed requests come back as null or an empty list.
 */
#include "fleet/fleet_support.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/src.hpp>

#include <cctype>
#include <cstdio>
#include <future>
#include <regex>

#include "support/process.hpp"

#ifndef TARNWICK_SOURCE_DIR
#define TARNWICK_SOURCE_DIR "."
#endif

namespace tarnwick::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kBoxScript = std::string(TARNWICK_SOURCE_DIR) + "/tests/system/box";

// Returns the exit status with the output; -1 means that the pipe could not be opened or the
// command did not exit normally.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

Boxes::Boxes(int count) {
  for (int i = 1; i <= count; ++i)
    names_.push_back("tw-fleet-" + std::to_string(::getpid()) + "-" + std::to_string(i));
  // The starts run in parallel, but the results are collected in name order, so buses_[i] belongs
  // to names_[i]. A failed start adds an empty entry to keep that pairing, which is what ok()
  // looks for.
  std::vector<std::future<std::pair<int, std::string>>> starts;
  for (const auto& n : names_)
    starts.push_back(
        std::async(std::launch::async, [n] { return shell(kBoxScript + " start " + n); }));
  for (auto& f : starts) {
    auto [rc, out] = f.get();
    std::smatch m;
    if (rc != 0 || !std::regex_search(out, m, std::regex("BOX_BUS=(\\S+)"))) {
      ADD_FAILURE() << "box start failed:\n" << out;
      buses_.emplace_back();
    } else {
      buses_.push_back(m[1]);
    }
  }
}

// Stops every name, including boxes whose start failed.
Boxes::~Boxes() {
  for (const auto& n : names_) shell(kBoxScript + " stop " + n);
}

bool Boxes::ok() const {
  for (const auto& b : buses_)
    if (b.empty()) return false;
  return true;
}

// Returns right after the fork, without waiting for the server to answer.
Prometheus::Prometheus(const TempDir& dir, const std::string& config) : port_(freePort()) {
  auto cfg = dir.write("prometheus.yml", config);
  log_ = dir.path() + "/prometheus.log";
  pid_ = ::fork();
  // In the child, execlp returns only on failure; _exit then ends it without running the test
  // process's exit handlers.
  if (pid_ == 0) {
    std::FILE* f = std::freopen(log_.c_str(), "w", stdout);
    (void)f;
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    std::string data = "--storage.tsdb.path=" + dir.path() + "/data";
    std::string config = "--config.file=" + cfg;
    ::execlp("prometheus", "prometheus", config.c_str(), data.c_str(), listen.c_str(),
             "--storage.tsdb.retention.time=1h", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

Prometheus::~Prometheus() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows 100 polls of 50 ms, about 5 s, before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string urlEncode(const std::string& s) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values; "{" becomes "%7B".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

namespace {

// The body of a chunked reply without its chunk framing.
std::string unchunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    // The size is hexadecimal. In "4\r\nabcd\r\n0\r\n", eol is 1, the data starts at 3 and the
    // next size line at 1+2+4+2 = 9. A malformed size throws, which apiGet() turns into null.
    std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace

json::value apiGet(int port, const std::string& target) {
  try {
    auto reply = httpGet(port, target);
    if (reply.status != 200) return nullptr;
    if (reply.header("Transfer-Encoding") == "chunked") return json::parse(unchunk(reply.body));
    return json::parse(reply.body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::vector<Sample> query(int port, const std::string& promql) {
  std::vector<Sample> out;
  auto v = apiGet(port, "/api/v1/query?query=" + urlEncode(promql));
  if (!v.is_object()) return out;
  const auto* data = v.as_object().if_contains("data");
  if (data == nullptr) return out;
  for (const auto& r : data->at("result").as_array()) {
    Sample s;
    for (const auto& [k, l] : r.at("metric").as_object())
      s.labels[k] = json::value_to<std::string>(l);
    // Element 1 of the pair is the sample's value, kept as the text it arrived in.
    s.value = json::value_to<std::string>(r.at("value").as_array().at(1));
    out.push_back(std::move(s));
  }
  return out;
}

std::string instancesOf(const std::vector<Sample>& r) {
  std::string out;
  for (const auto& s : r) out += s.labels.count("instance") ? s.labels.at("instance") + " " : "? ";
  return out;
}

}  // namespace tarnwick::testing
