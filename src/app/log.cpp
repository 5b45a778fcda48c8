#include "app/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarnwick::app {

void LineWriter::write(std::string_view text) {
  std::lock_guard lock(mu_);
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Log::Log() : Log(STDOUT_FILENO, STDERR_FILENO) {}

}  // namespace tarnwick::app
