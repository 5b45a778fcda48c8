// Lines on standard error: the journal's priority in front of each when
// standard error is a journal stream, and the standard logger's line.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::log {

// "<N>" when standard error is a journal stream, which takes it as the line's
// priority and stores the rest of the line unchanged; empty otherwise.
std::string stderrPriority(int priority);

// `text`, whole lines, with that prefix in front of every line: the journal
// stores each line as an entry of its own.
std::string stderrLines(std::string_view text, int priority);

// The standard logger's line: the priority, the local date and time, the
// message and a line feed.
std::string standardLine(std::string_view message, int priority = 3);

}  // namespace tarnwick::log
