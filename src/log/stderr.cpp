/*
 * Compares JOURNAL_STREAM with an fstat of standard error afresh on each call, and builds the
 * returned text on that answer; nothing here writes it out.
 */
#include "log/stderr.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "log/prefix.hpp"

namespace tarnwick::log {

std::string stderrPriority(int priority) {
  // JOURNAL_STREAM names the stream the manager connected, as "device:inode";
  // it may have been inherited by a process whose stderr goes elsewhere.
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return "";
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(env, "%llu:%llu", &dev, &ino) != 2) return "";
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return "";
  // Both must match, since an inode number is unique only within its device.
  if (st.st_dev != dev || st.st_ino != ino) return "";
  return "<" + std::to_string(priority) + ">";
}

std::string stderrLines(std::string_view text, int priority) {
  const std::string prefix = stderrPriority(priority);
  if (prefix.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    // The piece keeps its line feed: at priority 3, "a\nb" becomes "<3>a\n<3>b", with none added
    // at the end.
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out += prefix;
    out.append(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string standardLine(std::string_view message, int priority) {
  // The priority precedes the date because the journal looks for it only at the start of a line.
  std::string line = stderrPriority(priority);
  log::appendLogPrefix(line, std::chrono::system_clock::now());
  line.append(message);
  line.push_back('\n');
  return line;
}

}  // namespace tarnwick::log
