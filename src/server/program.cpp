#include "server/program.hpp"

namespace tarnwick::server {

int run(int, char**) { return 1; }

}  // namespace tarnwick::server
