// The program's two output streams: request log lines on stdout, the standard
// logger and crash reports on stderr.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::app {

// Writes whole lines to one descriptor: one write at a time, so that lines
// written at the same moment from different threads never interleave.
class LineWriter {
 public:
  explicit LineWriter(int fd);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Gives up silently when the descriptor fails: there is nowhere to report it.
  void write(std::string_view text);
  // The same writer for a thread that may outlive this object.
  std::function<void(std::string_view)> shared() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Writes whole lines to one descriptor from a thread of its own, many lines
// to a write: a caller only copies its text into memory of its thread's own,
// so it never waits on a slow or full descriptor or on another thread's
// lines, nor makes a system call per line. Lines come out whole and in the
// order they were written, across all threads: the writer merges the
// threads' lines by a number each write takes. A line goes out at most
// `interval` after it came, sooner once `batch` bytes wait on its thread, or
// at once after flush().
//
// While the descriptor does not drain, at most `limit` bytes wait per writing
// thread; the lines that come beyond that are dropped, and once the lines kept
// before them are written, `report` gets the text `notice` makes of their
// count.
class BufferedLineWriter {
 public:
  struct Options {
    std::chrono::milliseconds interval{100};
    std::size_t batch = std::size_t{64} << 10;
    std::size_t limit = std::size_t{1} << 20;
    std::function<std::string(std::uint64_t dropped)> notice;
    std::function<void(std::string_view)> report;
  };

  explicit BufferedLineWriter(int fd);
  BufferedLineWriter(int fd, Options options);
  // Writes what is held, waiting for it at most a bounded time.
  ~BufferedLineWriter();
  BufferedLineWriter(const BufferedLineWriter&) = delete;
  BufferedLineWriter& operator=(const BufferedLineWriter&) = delete;

  // `text` is one or more whole lines, kept or dropped together.
  void write(std::string_view text);
  // Has everything written so far go out now and waits at most `limit` for
  // it; false when the descriptor did not take it in time. A zero limit only
  // asks.
  bool flush(std::chrono::steady_clock::duration limit);

  struct State;
  struct Shard;

 private:
  std::shared_ptr<State> state_;
};

struct Log {
  LineWriter err;
  BufferedLineWriter out;

  // The process's stdout and stderr.
  Log();
  // Lines dropped from `outFd` are counted on `errFd`.
  Log(int outFd, int errFd);
};

}  // namespace tarnwick::app
