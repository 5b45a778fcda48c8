// Cost of one request log line: making its text, and handing it to the
// buffered stdout writer against a write(2) per line under a lock, from one
// thread and from several at once, into /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "log/request_line.hpp"
#include "log/writers.hpp"

namespace {

using namespace tarnwick;

// Apart from the time, taken at the call, the values are fixed, so the benchmarks work on like
// lines.
log::RequestLogFields fields() {
  log::RequestLogFields f;
  f.time = std::chrono::system_clock::now();
  f.method = "POST";
  f.host = "127.0.0.1:8080";
  f.target = "/api/auth/verify";
  f.protocol = "HTTP/1.1";
  f.remote = "127.0.0.1:51234";
  f.status = 200;
  f.bytes = 11;
  f.duration = std::chrono::nanoseconds(48211);
  return f;
}

void FormatIntoKeptBuffer(benchmark::State& state) {
  const auto f = fields();
  std::string line;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so later passes append without growing it again.
    line.clear();
    log::appendRequestLogLine(line, f, false);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(FormatIntoKeptBuffer);

int devNull() {
  static const int kFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return kFd;
}

std::string sampleLine() {
  return log::formatRequestLogLine(fields(), false);
}

void LineWriterPerLine(benchmark::State& state) {
  // Static, so the threads of a run share one writer. Thread 0 sets it before the loop, whose
  // starting barrier holds the others back until then.
  static log::LineWriter* out = nullptr;
  if (state.thread_index() == 0) out = new log::LineWriter(devNull());
  const std::string line = sampleLine();
  for (auto _ : state) out->write(line);
  // The loop also ends in a barrier, so no thread is still writing when thread 0 deletes the
  // writer.
  if (state.thread_index() == 0) {
    delete out;
    out = nullptr;
  }
}
// Runs with 1, 2, 4 and 8 threads, by wall clock because CPU time would leave out waiting for the
// lock.
BENCHMARK(LineWriterPerLine)->ThreadRange(1, 8)->UseRealTime();

void BufferedLineWriterPerLine(benchmark::State& state) {
  static log::BufferedLineWriter* out = nullptr;
  if (state.thread_index() == 0) out = new log::BufferedLineWriter(devNull());
  const std::string line = sampleLine();
  for (auto _ : state) out->write(line);
  if (state.thread_index() == 0) {
    // Outside the timed loop, so the result covers handing lines over, not this final flush.
    out->flush(std::chrono::seconds(10));
    delete out;
    out = nullptr;
  }
}
BENCHMARK(BufferedLineWriterPerLine)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
