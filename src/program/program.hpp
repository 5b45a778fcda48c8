// The program entry: configuration, server, signals and the ordered shutdown.
#pragma once

namespace tarnwick::server {

int run(int argc, char** argv);

// How many CPUs this process may run on (its affinity mask, which taskset and
// systemd's CPUAffinity= narrow), not how many the machine has: one I/O thread
// each.
unsigned usableCpus();

}  // namespace tarnwick::server
