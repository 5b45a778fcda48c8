// Where an action refused for lack of authorization gets its permission, told
// to the operator on standard error; the reply's text stays the system's own.
#pragma once

#include <string>

#include "log/writers.hpp"
#include "util/error.hpp"

namespace tarnwick::api {

// The polkit rule the packaged service installs before it starts.
inline constexpr const char* kPolkitRulePath = "/etc/polkit-1/rules.d/50-tarnwick.rules";

// Writes the hint to `out` (the program's stderr) when `err` says the caller
// was not authorized; `action` names what was refused ("restart nginx.service").
void hintIfUnauthorized(log::LineWriter& out, const std::string& action, const Error& err);

}  // namespace tarnwick::api
