// The configuration loader on any file content: it answers with a
// configuration that has a token, or with one line of text for the
// operator's log, never anything else.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An anonymous file, read through its /proc name as the loader reads any path.
  static const int fd = ::memfd_create("tarnwick-config", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    tarnwick::fuzz::fail("cannot write the input to a memory file");

  auto cfg = tarnwick::config::load(path);
  if (cfg) {
    tarnwick::fuzz::check(!cfg->server.token.empty(), "a configuration without a token");
    return 0;
  }
  const std::string text = cfg.error().text();
  tarnwick::fuzz::check(!text.empty(), "an empty error");
  tarnwick::fuzz::check(
      text.find('\n') == std::string::npos && text.find('\r') == std::string::npos,
      "an error of more than one line", text);
  return 0;
}
