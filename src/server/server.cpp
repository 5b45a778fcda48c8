// The HTTP engine's front: listening, the accept loop that deals connections
// out to the I/O threads, and the ordered shutdown. The connection's own loop
// is in connection.cpp; Beast is spoken only there and by the request parser.
#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <optional>

#include "log/stderr.hpp"
#include "server/connection.hpp"
#include "server/listen.hpp"
#include "util/errno.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Where the server's error lines go when the program names no writer.
void writeStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& io, http::Handler h, ServerOptions o, std::vector<asio::io_context*> w)
      : ioc(io), workers(std::move(w)), acceptStrand(asio::make_strand(io)) {
    if (!o.errorLog) o.errorLog = writeStderr;
    connections = std::make_shared<Connections>(std::move(h), std::move(o));
  }

  const ServerOptions& options() const { return connections->options(); }
  asio::awaitable<void> acceptLoop();

  asio::io_context& ioc;
  std::vector<asio::io_context*> workers;
  std::size_t nextWorker = 0;  // only the accept loop uses it
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  unsigned short port = 0;
  std::shared_ptr<Connections> connections;
};

asio::awaitable<void> HttpServer::State::acceptLoop() {
  auto self = shared_from_this();
  // Running out of descriptors must not end the server, nor flood the log
  // while it lasts: retry with a growing pause, and report at most once a second.
  constexpr auto kFirstPause = std::chrono::milliseconds(5);
  constexpr auto kLongestPause = std::chrono::milliseconds(1000);
  auto pause = kFirstPause;
  std::optional<Clock::time_point> lastReport;
  asio::steady_timer retry(acceptStrand);
  for (;;) {
    // A worker is run by one thread, which orders a connection's work by
    // itself; connections on `ioc`, which may have more threads, get a strand.
    asio::any_io_executor home =
        workers.empty()
            ? asio::any_io_executor(asio::make_strand(ioc))
            : asio::any_io_executor(workers[nextWorker++ % workers.size()]->get_executor());
    auto [ec, sock] = co_await acceptor->async_accept(home, kTupleAwaitable);
    if (ec) {
      if (connections->closing()) co_return;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      const auto now = Clock::now();
      if (!lastReport || now - *lastReport >= std::chrono::seconds(1)) {
        lastReport = now;
        options().errorLog(log::stderrPriority(4) +
                           "http: cannot accept a connection: " + util::errnoText(ec.value()) +
                           "; trying again in " + std::to_string(pause.count()) + " ms\n");
      }
      retry.expires_after(pause);
      co_await retry.async_wait(kTupleAwaitable);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    // Only the pause starts again: descriptors that come and go would
    // otherwise let every failure after a success be reported.
    pause = kFirstPause;
    // Replies go out whole in one write: holding back their last segment for
    // the peer's delayed ACK (Nagle) only adds up to 40 ms per reply.
    {
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      // A reply sent from a file is written by the server's own calls, which
      // must not block the I/O thread.
      sock.native_non_blocking(true, ignored);
      // And the server's own writes through the socket return what it took
      // instead of waiting for room.
      sock.non_blocking(true, ignored);
    }
    auto conn = std::make_shared<Conn>(std::move(sock));
    {
      boost::system::error_code rec;
      auto ep = conn->socket.remote_endpoint(rec);
      conn->remote = rec ? "" : endpointText(ep);
    }
    connections->serve(std::move(conn));
  }
}

HttpServer::HttpServer(asio::io_context& ioc, http::Handler handler, ServerOptions options,
                       std::vector<asio::io_context*> workers)
    : state_(std::make_shared<State>(ioc, std::move(handler), options, std::move(workers))) {}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::port() const {
  return state_->port;
}

Status HttpServer::listen(const std::string& address) {
  // Each worker's reactor (an epoll, an eventfd and a timerfd) is made now,
  // while descriptors are plentiful. Made on a worker's first connection, it
  // could fail for want of descriptors inside an accept's completion, outside
  // any coroutine, and the accept loop would wait for that accept forever.
  try {
    for (auto* w : state_->workers) {
      asio::steady_timer warm(*w);
      (void)warm;
    }
  } catch (const boost::system::system_error& e) {
    return Error("cannot make the I/O threads' reactors: " + util::errnoText(e.code().value()));
  }
  auto acceptor = openListener(state_->acceptStrand, address);
  if (!acceptor) return acceptor.error();
  state_->port = acceptor->local_endpoint().port();
  state_->acceptor.emplace(std::move(acceptor.value()));
  return {};
}

void HttpServer::start() {
  asio::co_spawn(state_->acceptStrand, state_->acceptLoop(), asio::detached);
}

asio::awaitable<bool> HttpServer::shutdown(Clock::duration limit) {
  auto st = state_;
  const auto deadline = Clock::now() + limit;
  st->connections->close();
  asio::post(st->acceptStrand, [st] {
    if (st->acceptor) {
      boost::system::error_code ec;
      st->acceptor->close(ec);
    }
  });
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (st->connections->open() > 0) {
    if (Clock::now() >= deadline) co_return false;
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(kTupleAwaitable);
  }
  co_return true;
}

void runIoThread(asio::io_context& ioc, const std::function<void(std::string_view)>& errorLog) {
  const auto& report = errorLog ? errorLog : std::function<void(std::string_view)>(writeStderr);
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      report(log::stderrPriority(3) + "http: exception in an I/O thread: " + e.what() + "\n");
    } catch (...) {
      report(log::stderrPriority(3) + "http: exception in an I/O thread\n");
    }
  }
}

}  // namespace tarnwick::server
