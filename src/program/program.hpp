// The program entry: configuration, server, signals and the ordered shutdown.
#pragma once

#include "api/router.hpp"
#include "http/message.hpp"
#include "web/files.hpp"

namespace tarnwick::program {

int run(int argc, char** argv);

// The handler the server runs: the multiplexer in front of the API router and
// the dashboard's files. The router must outlive it.
http::Handler makeHandler(api::Router& router, web::FileTree files);

// How many CPUs this process may run on (its affinity mask, which taskset and
// systemd's CPUAffinity= narrow), not how many the machine has: one I/O thread
// each.
unsigned usableCpus();

}  // namespace tarnwick::program
