// The program's two output streams: request log lines on stdout, the standard
// logger and crash reports on stderr.
#pragma once

#include <mutex>
#include <string_view>

namespace tarnwick::app {

// Writes whole lines to one descriptor: one write at a time, so that lines
// written at the same moment from different threads never interleave.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Gives up silently when the descriptor fails: there is nowhere to report it.
  void write(std::string_view text);

 private:
  std::mutex mu_;
  int fd_;
};

struct Log {
  LineWriter out;
  LineWriter err;

  // The process's stdout and stderr.
  Log();
  Log(int outFd, int errFd) : out(outFd), err(errFd) {}
};

}  // namespace tarnwick::app
