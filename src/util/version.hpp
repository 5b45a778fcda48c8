// The program's version, as the build names it (the project's version).
#pragma once

#include <string_view>

namespace tarnwick::util {

extern const std::string_view kVersion;

}  // namespace tarnwick::util
