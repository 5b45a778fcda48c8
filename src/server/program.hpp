// The program entry: configuration, server, signals and the ordered shutdown.
#pragma once

namespace tarnwick::server {

int run(int argc, char** argv);

}  // namespace tarnwick::server
