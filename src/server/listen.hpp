// Listening on a "host:port" address: the address taken apart, resolved,
// and a socket bound to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "util/error.hpp"

namespace tarnwick::server {

// A listening socket on `address` (empty host: every local address, in one
// dual-stack socket where IPv6 is on; IPv6 in brackets; empty address: port
// 80), its operations on `ex`.
Result<boost::asio::ip::tcp::acceptor> openListener(const boost::asio::any_io_executor& ex,
                                                    const std::string& address);

}  // namespace tarnwick::server
