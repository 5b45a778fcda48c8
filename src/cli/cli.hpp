// The command line's flags: everything the program does besides serving.
#pragma once

#include <optional>

namespace tarnwick::cli {

// Runs the flag named by the first argument and returns its exit status, or
// nullopt when the arguments ask for the server (a configuration path or none).
std::optional<int> dispatch(int argc, char** argv);

}  // namespace tarnwick::cli
