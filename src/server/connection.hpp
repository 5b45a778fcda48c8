// One accepted connection and its loop: wait for a request, read it, run the
// handler, write the reply, each under the connection's one deadline; and the
// set of a server's connections that shutdown waits on.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/message.hpp"
#include "server/conn_cap.hpp"
#include "server/server.hpp"

namespace tarnwick::server {

class RequestParser;
struct Framing;

using Clock = std::chrono::steady_clock;

// For a connection's own reads and writes. They are never cancelled (its
// deadline closes the socket instead), so they are kept off the cancellation
// slot that the write limit cancels a handler through: an operation on that
// slot installs and removes a handler each time.
inline auto socketAwaitable() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
}

struct Conn {
  explicit Conn(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)), timer(socket.get_executor()) {}
  boost::asio::ip::tcp::socket socket;
  std::string remote;
  // The request being served (also for the report of an exception that ends
  // the connection), its body and its reply: kept, so that their storage
  // serves every request of the connection.
  http::Request req;
  std::string body;
  http::Response resp;
  // Ends a handler that is still busy at the write limit: bound to the
  // connection's coroutine, emitted only when the deadline passes.
  boost::asio::cancellation_signal cancel;
  // The connection's one deadline: for the read, the idle wait, the handler
  // and the write, whichever it is doing. Moving it later only stores it; the
  // timer is armed anew only for an earlier deadline, or when it fires before
  // the deadline it finds, so a request costs no timer call.
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armedFor = Clock::time_point::max();
  boost::asio::steady_timer timer;
  // The reply's status line and header, formatted anew for each reply.
  std::string head;
  // Only touched on the connection's executor: whether a handler runs, and
  // whether the deadline cut it off.
  bool handling = false;
  bool timedOut = false;
  std::atomic<bool> idle{true};
  // For the connection cap: where it is between requests, and whether the
  // cap took it to make room (it ends as soon as it serves no request).
  ConnPhase phase{Clock::now()};
  std::atomic<bool> evicted{false};
};

// The connections of one server: what they share (the handler, the options),
// and the registry that shutdown waits on. A connection's coroutine holds its
// place, so that shutdown never waits for one that is gone.
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  // `options.errorLog` must be set.
  Connections(http::Handler handler, ServerOptions options);

  // Registers the connection and serves it on its socket's executor until
  // it ends; one that comes once closing has begun is dropped. At the cap on
  // connections, another makes room for it, or it is refused with 503.
  void serve(std::shared_ptr<Conn> c);
  // Takes no more connections and closes the idle ones; the busy ones close
  // once their request is done.
  void close();
  bool closing() const { return closing_.load(); }
  // How many are still open.
  std::size_t open() const;

  const ServerOptions& options() const { return opt_; }

 private:
  class Registration;
  // What reading one request gave.
  enum class Read {
    Request,  // a request to serve
    Refused,  // a request that cannot be served: `refusal` is written, then the connection closes
    Gone,     // the client went away, was too slow, or the server is closing
  };

  void forget(Conn* c);
  // Marks a connection as busy with a request, or idle; false when the server
  // is closing and the connection should go instead. Without the registry's
  // lock: the flags are ordered so that a connection that turns idle as the
  // server starts closing is closed by one side or both.
  bool markActive(Conn& c);
  bool markIdle(Conn& c);

  boost::asio::awaitable<void> session(std::shared_ptr<Conn> c, Registration reg);
  boost::asio::awaitable<Read> readRequest(const std::shared_ptr<Conn>& c,
                                           boost::beast::flat_buffer& buffer, RequestParser& parser,
                                           bool first, http::Response& refusal);
  boost::asio::awaitable<bool> handle(const std::shared_ptr<Conn>& c, http::Response& resp);
  boost::asio::awaitable<bool> writeReply(const std::shared_ptr<Conn>& c,
                                          const http::Response& resp, const Framing* framing,
                                          bool head, Clock::time_point deadline);
  boost::asio::awaitable<void> drain(const std::shared_ptr<Conn>& c);

  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::size_t kDrainBytes = 1 << 20;
  static constexpr auto kDrainTime = std::chrono::seconds(2);

  http::Handler handler_;
  ServerOptions opt_;
  // Off for good after a file send that says the file cannot be sent this way.
  std::atomic<bool> fileSendWorks_{true};
  mutable std::mutex mu_;  // guards conns_ and cap_
  std::atomic<bool> closing_{false};
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_;
  ConnectionCap cap_;
};

}  // namespace tarnwick::server
