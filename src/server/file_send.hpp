// A reply body sent from a file with sendfile(2): the bytes a reply lends
// from the program's own read-only segments go to the socket without being
// copied through user space.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <string_view>

namespace tarnwick::server {

struct Conn;

// Writes the connection's header and the bytes in memory before the lent
// ones, then the lent bytes from `file` at `offset`, waiting for the socket to
// take more whenever it is full (its deadline closes it, which ends the
// wait). Where the file cannot be sent, the rest of the lent bytes (the same
// bytes) goes from memory, and `works` is cleared when the file can never be
// sent this way. False when the connection cannot be used after it.
boost::asio::awaitable<bool> sendFromFile(Conn& c, std::string_view inMemory, std::string_view lent,
                                          int file, off_t offset, std::atomic<bool>& works);

}  // namespace tarnwick::server
