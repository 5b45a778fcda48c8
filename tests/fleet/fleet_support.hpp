// What the fleet tests share: boxes of their own, a real Prometheus, and
// questions to its HTTP query API.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace tarnwick::testing {

// Output (standard error included) and exit status of a shell command.
std::pair<int, std::string> shell(const std::string& command);

extern const std::string kBoxScript;

// Boxes of one test alone, stopped (all of them) when it ends.
class Boxes {
 public:
  explicit Boxes(int count);
  ~Boxes();
  Boxes(const Boxes&) = delete;
  Boxes& operator=(const Boxes&) = delete;
  const std::string& name(int i) const { return names_[i]; }
  const std::string& bus(int i) const { return buses_[i]; }
  bool ok() const;

 private:
  std::vector<std::string> names_;
  std::vector<std::string> buses_;
};

// Prometheus with a data directory of its own, ended with SIGTERM.
class Prometheus {
 public:
  Prometheus(const TempDir& dir, const std::string& config);
  ~Prometheus();
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;
  int port() const { return port_; }
  std::string log() const { return readFile(log_); }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string log_;
};

std::string urlEncode(const std::string& s);

// The JSON of a Prometheus API call, null when it cannot be had.
boost::json::value apiGet(int port, const std::string& target);

// The result vector of an instant query: each series' labels and value.
struct Sample {
  std::map<std::string, std::string> labels;
  std::string value;
};
std::vector<Sample> query(int port, const std::string& promql);

// Polls the query until the check holds; the last result either way.
template <typename Check>
std::vector<Sample> until(int port, const std::string& promql, Check check,
                          std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = query(port, promql);
    if (check(r) || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::string instancesOf(const std::vector<Sample>& r);

}  // namespace tarnwick::testing
