// The configuration loader on any file content: it answers with a
// configuration that has a token, or with one line of text for the
// operator's log, never anything else; what it answers with is drawn from
// the file and not larger than it allows.
//
// The input is the file, but for the escape of expand.hpp with two bytes
// repeated 16 * (k + 1) times ("a." 0xFF k "a" is a key of 16 * (k + 1) + 2
// parts, a dozen such escapes one of fifty thousand), so that short inputs
// reach the loader's limits on key parts and nesting while most stay short.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "config/config.hpp"
#include "expand.hpp"

namespace {

// Keys of a hundred thousand parts, but not the file's size limit (1 MiB),
// whose inputs would take most of the time.
constexpr std::size_t kMaxExpanded = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = tarnwick::fuzz::expand(data, size, kMaxExpanded, 2, 16);
  // An anonymous file, read through its /proc name as the loader reads any path.
  static const int fd = ::memfd_create("tarnwick-config", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
    tarnwick::fuzz::fail("cannot write the input to a memory file");

  auto cfg = tarnwick::config::Load(path);
  if (cfg) {
    tarnwick::fuzz::check(!cfg->Server.Token.empty(), "a configuration without a token");
    // Every text of the record was written in the file (the default listen
    // address aside); no escape of TOML's writes more than it reads.
    std::size_t texts = cfg->Server.Token.size() + cfg->Server.ReadToken.size();
    if (cfg->Server.Listen != ":8080") texts += cfg->Server.Listen.size();
    for (const auto* list : {&cfg->Packages.Managed, &cfg->Services.Managed, &cfg->Timers.Managed})
      for (const auto& name : *list) texts += name.size();
    for (const auto& [package, unit] : cfg->Packages.RestartServices)
      texts += package.size() + unit.size();
    tarnwick::fuzz::check(
        texts <= file.size(), "a configuration larger than its file",
        std::to_string(texts) + " bytes of text from " + std::to_string(file.size()));
    return 0;
  }
  const std::string text = cfg.error().text();
  tarnwick::fuzz::check(!text.empty(), "an empty error");
  tarnwick::fuzz::check(
      text.find('\n') == std::string::npos && text.find('\r') == std::string::npos,
      "an error of more than one line", text.substr(0, 2000));
  // A key is named at most twice in an error, each byte of it escaped into at
  // most seven (a control character as \\u0001 in quotes).
  tarnwick::fuzz::check(text.size() <= 512 + 14 * file.size(), "an error out of all proportion",
                        text.substr(0, 2000));
  return 0;
}
