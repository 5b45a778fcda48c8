// The reboot marker's list of packages (".pkgs" beside the marker) of any
// content and length, with the reboots that jobs asked for: the packages are
// the list's lines as a reference written here from the rules reads them
// (the first 64 KiB, a line the limit cuts left out, blanks, tabs and
// carriage returns at either end dropped, empty lines and repeats left out),
// then the noted ones; never more text than the file's first 64 KiB and the
// notes.
//
// The input is the list, but for the escape of expand.hpp with two bytes
// repeated 16 * (k + 1) times (a list of one line a repeat, such as "p\n",
// is slow to read, so that a few escapes and not one pass the limit); a
// first byte of 0x00 to 0x03 says whether the marker is there and whether a
// job noted packages.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/host.hpp"
#include "check.hpp"
#include "expand.hpp"

namespace {

using tarnwick::fuzz::check;
using tarnwick::fuzz::fail;
namespace api = tarnwick::api;

constexpr std::size_t kLimit = 64 * 1024;

// A directory of its own for the marker and its list, made once and removed
// when the fuzzer exits.
const std::string& marker() {
  // Never destroyed: the removal at exit still needs it.
  static const std::string* path = [] {
    char dir[] = "/tmp/tarnwick-reboot-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) fail("cannot make a directory");
    std::atexit([] {
      ::unlink(marker().c_str());
      ::unlink((marker() + ".pkgs").c_str());
      ::rmdir(marker().substr(0, marker().rfind('/')).c_str());
    });
    return new std::string(std::string(dir) + "/reboot-required");
  }();
  return *path;
}

void write(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    fail("cannot write a file");
  ::close(fd);
}

void addOnce(std::vector<std::string>& list, std::string_view name) {
  if (!name.empty() && std::find(list.begin(), list.end(), name) == list.end())
    list.emplace_back(name);
}

std::vector<std::string> reference(std::string_view file) {
  std::string_view kept = file.substr(0, kLimit);
  if (file.size() >= kLimit) {
    const auto nl = kept.rfind('\n');
    kept = nl == std::string_view::npos ? std::string_view() : kept.substr(0, nl + 1);
  }
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  while (!kept.empty()) {
    const auto nl = kept.find('\n');
    std::string_view line = kept.substr(0, nl);
    kept = nl == std::string_view::npos ? std::string_view() : kept.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
      line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (!line.empty() && seen.insert(line).second) out.emplace_back(line);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const unsigned mode = size > 0 && data[0] < 4 ? data[0] : 1;
  if (size > 0 && data[0] < 4) {
    ++data;
    --size;
  }
  const bool markerThere = mode & 1;
  const bool noted = mode & 2;
  const std::string list = tarnwick::fuzz::expand(data, size, kLimit + 4096, 2, 16);
  if (markerThere)
    write(marker(), "*** System restart required ***\n");
  else
    ::unlink(marker().c_str());
  write(marker() + ".pkgs", list);

  api::RebootNotes notes;
  const std::vector<std::string> jobs = {"tw-pkg-reboot", "linux-image-amd64", "tw-pkg-reboot"};
  if (noted)
    for (const auto& p : jobs) notes.requireReboot(p);

  const auto state = api::readRebootState(marker(), notes);
  check(state.required == (markerThere || noted), "a reboot required wrongly");
  std::vector<std::string> want = markerThere ? reference(list) : std::vector<std::string>{};
  if (noted)
    for (const auto& p : jobs) addOnce(want, p);
  check(state.packages == want, "packages other than the list and the notes name");
  std::size_t text = 0;
  for (const auto& p : state.packages) text += p.size();
  check(text <= std::min(list.size(), kLimit) + 64, "more text than the list holds",
        std::to_string(text));
  return 0;
}
