// The polkit rule that lets the service user do what the allow-lists name and
// nothing else, so that polkit enforces them a second time.
#pragma once

#include <string>

#include "config/config.hpp"
#include "util/error.hpp"

namespace tarnwick::cli {

// The account the packaged service runs as.
inline constexpr const char* kServiceUser = "tarnwick";

// A polkit JavaScript rule for the service user; `source` names the
// configuration it was drawn from, in its header comment.
std::string PolkitRules(const config::Config& cfg, const std::string& source);

// Replaces `path` with `content` so that a reader sees either the old file or
// the new one, never a part; an unchanged file is left alone.
Status WriteFileAtomically(const std::string& path, const std::string& content);

}  // namespace tarnwick::cli
