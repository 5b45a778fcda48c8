// The polkit rule that lets the service user do what the allow-lists name and
// nothing else, so that polkit enforces them a second time.
#pragma once

#include <chrono>
#include <string>

#include "config/config.hpp"
#include "util/error.hpp"

namespace tarnwick::cli {

// The account the packaged service runs as.
inline constexpr const char* kServiceUser = "tarnwick";

// A polkit JavaScript rule for the service user; `source` names the
// configuration it was drawn from, in its header comment.
std::string polkitRules(const config::Config& cfg, const std::string& source);

// Replaces `path` with `content` so that a reader sees either the old file or
// the new one, never a part; an unchanged file is left alone. True when the
// file was replaced.
Result<bool> writeFileAtomically(const std::string& path, const std::string& content);

// Writes the rule file as above and, when it changed and polkitd runs, waits
// up to `limit` for polkitd to announce that it reloaded its rules: the
// service that starts next is then judged by the new rule. A reload not seen
// in time is reported on standard error, not failed.
Status installPolkitRules(const std::string& path, const std::string& content,
                          std::chrono::milliseconds limit);

}  // namespace tarnwick::cli
