// Telling the service manager how the server is doing: ready, stopping,
// alive. Each call does nothing when no service manager listens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tarnwick::service {

// READY=1 with a STATUS= line; `status` says where the server listens.
void notifyReady(const std::string& status);

// STOPPING=1, as the ordered shutdown begins.
void notifyStopping();

// WATCHDOG=1 at half the interval the manager asked for, sent only while
// every one of `loops` turns: each interval a timer on the first loop checks
// that a probe posted to each loop in the previous one has run. When any loop
// stops turning, the pings stop and the manager restarts the service.
// Nothing when no watchdog is configured.
void startWatchdog(const std::vector<boost::asio::io_context*>& loops);

}  // namespace tarnwick::service
