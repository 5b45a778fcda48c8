// The program's own file, so that bytes compiled into it (the embedded
// dashboard files) can go to a socket with sendfile(2) instead of being copied
// from memory: where bytes of a read-only loaded segment lie in that file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace tarnwick::web {

class ExeFile {
 public:
  // Opens the file the program was started from (through /proc/self/exe) and
  // checks that it is the file the program's segments were loaded from. Kept
  // open, it stays the file the kernel started the program from, even after
  // an upgrade renamed a new binary over its path. An error when it cannot be
  // used: then the bytes are copied from memory.
  static Result<ExeFile> open();

  ExeFile(ExeFile&& o) noexcept;
  ExeFile& operator=(ExeFile&&) = delete;
  ExeFile(const ExeFile&) = delete;
  ~ExeFile();

  // Where `bytes` lie in the file: when all of them are in one read-only
  // segment loaded from it. Nothing for bytes anywhere else (the heap, the
  // stack, a writable segment).
  std::optional<off_t> offsetOf(std::string_view bytes) const;

  int fd() const { return fd_; }

 private:
  struct Segment {
    std::uintptr_t begin = 0, end = 0;  // in memory
    off_t offset = 0;                   // of begin, in the file
  };
  ExeFile() = default;

  int fd_ = -1;
  std::vector<Segment> segments_;
};

}  // namespace tarnwick::web
