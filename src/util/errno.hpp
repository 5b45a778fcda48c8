// The text of a system error number, as every message of the program shows it.
#pragma once

#include <string>

namespace tarnwick::util {

// The system's description of err starting lower case ("no such file or
// directory"), except where its first word is an acronym ("RFS specific
// error" keeps its case); "unknown error N" for a number the system has no
// text for. The same in every locale and thread.
std::string errnoText(int err);

}  // namespace tarnwick::util
