// Requests per second and memory of the built binary on loopback, over
// kept-alive connections: the page, the verify endpoint (from one and from four
// clients) and a request refused for want of a token.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/process.hpp"

namespace {

using tarnwick::testing::connectTo;
using tarnwick::testing::rssKiB;

std::unique_ptr<tarnwick::testing::RunningServer>& server() {
  static auto s = [] {
    tarnwick::testing::ServerProcess::Options o;
    // The request log goes to a file in the server's own directory: keep it small.
    return tarnwick::testing::startServer("bench-token", "", o);
  }();
  return s;
}

// One request on a kept-alive connection; reads exactly one reply.
bool roundTrip(int fd, const std::string& wire, std::string& buf) {
  if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size()))
    return false;
  buf.clear();
  char chunk[65536];
  std::size_t need = std::string::npos;
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = buf.find("Content-Length: ");
      std::size_t len = cl < end ? std::stoul(buf.substr(cl + 16)) : 0;
      need = end + 4 + len;
    }
    if (buf.size() >= need) return true;
  }
}

void run(benchmark::State& state, const std::string& wire) {
  auto& s = server();
  int fd = connectTo(s->port);
  std::string buf;
  for (auto _ : state) {
    if (!roundTrip(fd, wire, buf)) {
      state.SkipWithError("connection failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  // Averaged over the benchmark threads: each reads the same server.
  state.counters["server_rss_KiB"] = benchmark::Counter(
      static_cast<double>(rssKiB(s->process->pid())), benchmark::Counter::kAvgThreads);
}

void BM_Page(benchmark::State& state) {
  run(state, "GET / HTTP/1.1\r\nHost: b\r\n\r\n");
}
void BM_Verify(benchmark::State& state) {
  run(state,
      "POST /api/auth/verify HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer bench-token\r\n\r\n");
}
void BM_Unauthorized(benchmark::State& state) {
  run(state, "GET /api/status HTTP/1.1\r\nHost: b\r\n\r\n");
}

BENCHMARK(BM_Page)->UseRealTime();
BENCHMARK(BM_Verify)->UseRealTime();
BENCHMARK(BM_Verify)->UseRealTime()->Threads(4);
BENCHMARK(BM_Unauthorized)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
