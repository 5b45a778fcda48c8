#include "log/prefix.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>

namespace tarnwick::log {

namespace {

void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The prefix of the second last shown on this thread. A zone set anew
// (tzset) shows in the C library's zone names and offset, so the text is made
// again when they differ, even within the same second.
struct PrefixCache {
  time_t second = 0;
  bool valid = false;
  const char* names[2] = {nullptr, nullptr};
  long offset = 0;
  int daylight = 0;
  char text[32];
  std::size_t size = 0;

  bool holds(time_t s) const {
    return valid && second == s && names[0] == ::tzname[0] && names[1] == ::tzname[1] &&
           offset == ::timezone && daylight == ::daylight;
  }
};

void putPrefix(PrefixCache& c, time_t secs) {
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);
  std::string out;
  char year[16];
  auto r = std::to_chars(year, year + sizeof year, tm.tm_year + 1900);
  for (auto len = r.ptr - year; len < 4; ++len) out.push_back('0');
  out.append(year, r.ptr);
  out.push_back('/');
  append2(out, tm.tm_mon + 1);
  out.push_back('/');
  append2(out, tm.tm_mday);
  out.push_back(' ');
  append2(out, tm.tm_hour);
  out.push_back(':');
  append2(out, tm.tm_min);
  out.push_back(':');
  append2(out, tm.tm_sec);
  out.push_back(' ');
  // localtime_r has set the zone, so the names compared next time are its own.
  c.second = secs;
  c.names[0] = ::tzname[0];
  c.names[1] = ::tzname[1];
  c.offset = ::timezone;
  c.daylight = ::daylight;
  c.size = std::min(out.size(), sizeof c.text);
  out.copy(c.text, c.size);
  c.valid = true;
}

}  // namespace

void appendLogPrefix(std::string& out, std::chrono::system_clock::time_point t) {
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  thread_local PrefixCache cache;
  if (!cache.holds(secs)) putPrefix(cache, secs);
  out.append(cache.text, cache.size);
}

std::string formatLogPrefix(std::chrono::system_clock::time_point t) {
  std::string out;
  appendLogPrefix(out, t);
  return out;
}

}  // namespace tarnwick::log
