// A request path's canonical form.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::http {

// The canonical form of a path: rooted, without repeated slashes and without
// "." or ".." elements (".." above the root stays at the root); a trailing
// slash of the input is kept unless the result is "/". "" gives "/".
std::string cleanPath(std::string_view p);

// True when cleanPath would give the path back unchanged: the common case,
// told without making the clean copy.
bool isCleanPath(std::string_view p);

}  // namespace tarnwick::http
