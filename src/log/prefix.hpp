// The date and time in front of every line of the standard logger and of the
// request log.
#pragma once

#include <chrono>
#include <string>

namespace tarnwick::log {

// "2026/05/19 09:26:12 " in local time, the standard logger's prefix. Each
// thread converts a second to local time once: lines within the same second
// reuse its text, so the zone's lock is not taken per line.
std::string formatLogPrefix(std::chrono::system_clock::time_point t);
void appendLogPrefix(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace tarnwick::log
