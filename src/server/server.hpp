// The HTTP/1.1 server: one coroutine per connection (read, handle, write), each
// time limit set where it applies, and a graceful shutdown bounded by a deadline.
#pragma once

#include <sys/types.h>

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "util/error.hpp"

namespace tarnwick::server {

// Where bytes lie in a file that a reply can be sent from.
struct FileSpan {
  int fd = -1;
  off_t offset = 0;
};

struct ServerOptions {
  // Reading a whole request, header and body together.
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(30);
  // From the end of a request's header until its reply has been written.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
  // Waiting for the next request on a kept-alive connection.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
  // Largest request header; larger ones get 431 and the connection is closed.
  std::size_t headerLimit = 64 * 1024;
  // Largest request body; no endpoint reads one, so this only bounds what a
  // client can make us buffer. Larger ones get 413 and the connection is closed.
  std::size_t bodyLimit = 64 * 1024;
  // Where a lent reply body lies in a file (for the embedded files: the
  // program's own), so that it goes to the socket with sendfile(2) instead of
  // being copied; nullopt for bytes in no such file. Unset: every body is
  // copied. sendfile(2) cannot be told not to raise SIGPIPE: the process
  // must ignore it (the program does, at start).
  std::function<std::optional<FileSpan>(std::string_view bytes)> fileOf;
  // A lent body of at least this many bytes is sent from its file; shorter
  // ones, and every other body, go out with the header in one gather write
  // (bench/README.md has the measurement). SIZE_MAX: never from a file.
  std::size_t fileSendFrom = 64 * 1024;
  // Receives the server's own error lines, each whole with its line feed (an
  // accept that failed, a connection or handler ended by an exception).
  // Default: stderr.
  std::function<void(std::string_view)> errorLog;
  // The most connections open at once, and from one client address. At a
  // cap, a connection kept alive and idle for a second or more, or else the
  // one waiting longest for a request's header, is closed to make room; when
  // every one serves a request, the new one gets 503 and is closed.
  std::size_t maxConnections = SIZE_MAX;
  std::size_t maxConnectionsPerAddress = SIZE_MAX;
  // Holds each reply's body from the handler's end until it is written; a
  // reply it cannot take becomes a 503. None when null. Must outlive the server.
  http::ReplyBudget* replyBudget = nullptr;
};

class HttpServer {
 public:
  // Accepts on ioc. Connections are dealt out in turn to the workers, each
  // run by exactly one thread of its own (a connection on a worker has no
  // strand: its one thread orders its work), so that a connection's work
  // stays on one thread; without workers they run on ioc, each on a strand.
  HttpServer(boost::asio::io_context& ioc, http::Handler handler, ServerOptions options = {},
             std::vector<boost::asio::io_context*> workers = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port" (empty host: every local address; IPv6 in
  // brackets; empty address: port 80). The error says what could not be done
  // with the address: for a port that another program holds, `cannot bind
  // "127.0.0.1:8080": address already in use`.
  Status listen(const std::string& address);
  // Starts accepting on the io_context's threads.
  void start();
  // Stops accepting, closes idle connections and waits for running requests to
  // finish; true when every connection closed before the limit.
  boost::asio::awaitable<bool> shutdown(std::chrono::steady_clock::duration limit);

  // The bound port (after listen), for tests and logs.
  unsigned short port() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs the io_context on the calling thread until it stops. An exception that
// escapes a completion handler is reported to `errorLog` (default: stderr)
// and the thread runs on: whatever one connection does, the others are still
// served.
void runIoThread(boost::asio::io_context& ioc,
                 const std::function<void(std::string_view)>& errorLog = {});

}  // namespace tarnwick::server
