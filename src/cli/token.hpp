// Random tokens for the configuration.
#pragma once

#include <string>

#include "util/error.hpp"

namespace tarnwick::cli {

// 32 bytes from the kernel's random source as unpadded URL-safe base64
// (43 characters), fit for a TOML string and an HTTP header alike.
Result<std::string> generateToken();

}  // namespace tarnwick::cli
