// Warnings about a configuration that loads but is probably not what the
// operator meant.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace tarnwick::cli {

// `text` is the file's content, `mode` its permission bits.
std::vector<std::string> configWarnings(const config::Config& cfg, const std::string& text,
                                        unsigned mode);

}  // namespace tarnwick::cli
