// The request log line written for every request under /api/.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::log {

// The texts are views: the fields live only while the line is written.
struct RequestLogFields {
  // The time shown in the line's prefix (local time).
  std::chrono::system_clock::time_point time;
  std::string_view method;    // as sent
  std::string_view host;      // the Host header
  std::string_view target;    // path and query as sent, still encoded
  std::string_view protocol;  // "HTTP/1.1"
  std::string_view remote;    // client address and port
  int status = 0;             // 0 when nothing was written
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds duration{0};
};

// The shortest form with a unit: "0s", "999ns", "48.211µs", "1.5ms", "2m3.5s", "1h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);

// The whole line, prefix first and a line feed last; with `colour`, each
// coloured piece is wrapped in its escape and ESC[0m. In the method, host and
// target, control characters (C0, DEL, C1 in UTF-8), '"' and '\' are
// written as \xHH, each byte.
std::string formatRequestLogLine(const RequestLogFields& f, bool colour);
// The same line appended to `out`, which a caller can keep for the next one.
void appendRequestLogLine(std::string& out, const RequestLogFields& f, bool colour);

// Whether standard output is a character device, the test for colour.
bool stdoutIsCharDevice();

}  // namespace tarnwick::log
