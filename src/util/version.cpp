#include "util/version.hpp"

namespace tarnwick::util {

// Defined by the build for this file alone, so that a new version rebuilds one file.
const std::string_view kVersion = TARNWICK_VERSION;

}  // namespace tarnwick::util
