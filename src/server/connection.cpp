#include "server/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <span>

#include "http/reply_budget.hpp"
#include "log/stderr.hpp"
#include "server/file_send.hpp"
#include "server/reply_head.hpp"
#include "server/request_parser.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

void closeSocket(Conn& c) {
  beast::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
  c.socket.close(ec);
}

void closeConn(const std::shared_ptr<Conn>& c) {
  asio::post(c->socket.get_executor(), [c] { closeSocket(*c); });
}

void armDeadline(const std::shared_ptr<Conn>& c, Clock::time_point at);

// The deadline passed: a busy handler is cancelled (its reply is lost), any
// read or write fails at once on the closed socket.
void deadlinePassed(Conn& c) {
  c.timedOut = true;
  if (c.handling) {
    c.cancel.emit(asio::cancellation_type::terminal);
    return;
  }
  closeSocket(c);
}

void armDeadline(const std::shared_ptr<Conn>& c, Clock::time_point at) {
  c->armedFor = at;
  c->timer.expires_at(at);
  c->timer.async_wait([c](beast::error_code ec) {
    if (ec) return;  // re-armed, or the connection ended
    c->armedFor = Clock::time_point::max();
    if (Clock::now() < c->deadline)
      armDeadline(c, c->deadline);
    else
      deadlinePassed(*c);
  });
}

void setDeadline(const std::shared_ptr<Conn>& c, Clock::time_point at) {
  c->deadline = at;
  if (at < c->armedFor) armDeadline(c, at);
}

// Reads until parseHeld has what it needs, once parseHeld has said it needs
// more. Gives the parser's error, end_of_stream for a peer that closed before
// sending anything, buffer_overflow when the buffer is full, or the socket's
// error.
asio::awaitable<beast::error_code> readParsed(tcp::socket& socket, beast::flat_buffer& buffer,
                                              bhttp::basic_parser<true>& parser, bool whole,
                                              std::size_t& used) {
  beast::error_code ec;
  do {
    const std::size_t room = beast::read_size(buffer, 65536);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [rec, n] = co_await socket.async_read_some(buffer.prepare(room), socketAwaitable());
    buffer.commit(n);
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      parser.put_eof(ec);  // a message its end of stream completes, or partial_message
      co_return ec;
    }
    if (rec) co_return rec;
  } while (!parseHeld(buffer, parser, whole, used, ec));
  co_return ec;
}

// Makes room at the cap: closed at once unless it has begun a request since
// it was chosen, which it then finishes before it ends.
void evictConn(const std::shared_ptr<Conn>& c) {
  c->evicted.store(true);
  asio::post(c->socket.get_executor(), [c] {
    if (c->phase.phase() != ConnPhase::Phase::Busy) closeSocket(*c);
  });
}

// At the cap with every connection serving a request: the new one is told so
// and closed at once, so that it holds no descriptor. What the client sent
// already is read first: closed with bytes unread, the connection would be
// reset, which can destroy the reply before the client reads it.
void refuseAtCap(tcp::socket& socket) {
  static const std::string kReply = [] {
    http::Response resp = errorReply(503, "too many connections");
    std::string bytes;
    formatHead(resp, nullptr, bytes);
    return bytes + resp.body;
  }();
  beast::error_code ec;
  std::array<char, 4096> scratch;
  for (int i = 0; i < 16 && socket.receive(asio::buffer(scratch), 0, ec) > 0; ++i) {
  }
  socket.send(asio::buffer(kReply), 0, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// The report of an exception that ended a connection's coroutine: whatever it
// was, only that connection ends.
std::string escapedReport(const Conn& c, std::exception_ptr e) {
  std::string line = "http: connection from " + c.remote + " ended";
  if (!c.req.method.empty()) line += " while serving " + c.req.method + " " + c.req.target;
  return log::stderrPriority(3) + line + ": " + exceptionText(e) + "\n";
}

}  // namespace

// A connection's place in the registry, held by its coroutine: it is left
// however the coroutine ends.
class Connections::Registration {
 public:
  Registration(std::shared_ptr<Connections> set, Conn* c) : set_(std::move(set)), c_(c) {}
  Registration(Registration&& o) noexcept : set_(std::move(o.set_)), c_(o.c_) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (set_) set_->forget(c_);
  }

 private:
  std::shared_ptr<Connections> set_;
  Conn* c_;
};

Connections::Connections(http::Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      opt_(std::move(options)),
      cap_(opt_.maxConnections, opt_.maxConnectionsPerAddress) {}

void Connections::serve(std::shared_ptr<Conn> conn) {
  std::shared_ptr<Conn> evicted;
  ConnectionCap::Admission admission;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;  // the socket closes with conn
    admission = cap_.admit(conn.get(), conn->phase, conn->remote, Clock::now());
    if (admission.evict)
      if (auto it = conns_.find(static_cast<Conn*>(const_cast<void*>(admission.evict)));
          it != conns_.end())
        evicted = it->second.lock();
    if (admission.admitted) conns_.emplace(conn.get(), conn);
  }
  if (!admission.admitted) {
    refuseAtCap(conn->socket);
    return;
  }
  if (evicted) evictConn(evicted);
  auto self = shared_from_this();
  Registration reg(self, conn.get());
  auto& cancel = conn->cancel;
  asio::co_spawn(conn->socket.get_executor(), session(conn, std::move(reg)),
                 asio::bind_cancellation_slot(cancel.slot(), [self, conn](std::exception_ptr e) {
                   if (!e) return;
                   self->opt_.errorLog(escapedReport(*conn, e));
                   conn->timer.cancel();
                   closeSocket(*conn);
                 }));
}

void Connections::close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  for (auto& [raw, weak] : conns_)
    if (auto c = weak.lock(); c && c->idle) closeConn(c);
}

std::size_t Connections::open() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void Connections::forget(Conn* c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
  cap_.leave(c);
}

bool Connections::markActive(Conn& c) {
  c.idle.store(false);
  if (c.phase.phase() == ConnPhase::Phase::KeptAlive)
    c.phase.enter(ConnPhase::Phase::Header, Clock::now());
  return !closing_.load() && !c.evicted.load();
}

bool Connections::markIdle(Conn& c) {
  c.phase.enter(ConnPhase::Phase::KeptAlive, Clock::now());
  c.idle.store(true);
  return !closing_.load() && !c.evicted.load();
}

asio::awaitable<void> Connections::session(std::shared_ptr<Conn> c, Registration reg) {
  (void)reg;
  // Room for a whole header and one read more: a trailer or a chunk line
  // that does not fit is refused instead of buffered without end.
  beast::flat_buffer buffer(opt_.headerLimit + kReadSize);
  for (bool first = true;; first = false) {
    RequestParser parser(opt_.headerLimit, opt_.bodyLimit, c->req, c->body);
    http::Response& resp = c->resp;
    resp.clear();
    Read got = co_await readRequest(c, buffer, parser, first, resp);
    if (got == Read::Gone) break;
    if (got == Read::Refused) {
      if (co_await writeReply(c, resp, nullptr, false, Clock::now() + opt_.writeTimeout))
        co_await drain(c);
      break;
    }
    if (!co_await handle(c, resp)) break;
    if (opt_.replyBudget) http::chargeReply(*opt_.replyBudget, resp);
    const bool keepAlive = parser.keepAlive() && !closing();
    if (resp.status == 0) resp.status = 200;
    const Framing framing{keepAlive, c->req.version == "HTTP/1.0"};
    bool ok = co_await writeReply(c, resp, &framing, c->req.method == "HEAD",
                                  c->req.headerEnd + opt_.writeTimeout);
    http::releaseReply(resp);
    if (!ok || !keepAlive || !markIdle(*c)) break;
  }
  http::releaseReply(c->resp);
  c->timer.cancel();
  beast::error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  c->socket.close(ec);
}

// After a refusal the client may still be sending what we will not read.
// Closing at once would reset the connection and could destroy the reply
// before the client has read it; so the rest is read and dropped, briefly.
asio::awaitable<void> Connections::drain(const std::shared_ptr<Conn>& c) {
  beast::error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  setDeadline(c, Clock::now() + kDrainTime);
  std::array<char, 16384> scratch;
  for (std::size_t total = 0; total < kDrainBytes;) {
    auto [rec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), socketAwaitable());
    if (rec) break;
    total += n;
  }
}

// Reads one request: waits for its first byte (the read limit for a
// connection's first request, the idle limit for later ones), then reads
// header and body within the read limit. A request the server refuses is
// refused as soon as its header is known; one that expects "100 Continue" is
// told to go on before its body is read.
asio::awaitable<Connections::Read> Connections::readRequest(const std::shared_ptr<Conn>& c,
                                                            beast::flat_buffer& buffer,
                                                            RequestParser& parser, bool first,
                                                            http::Response& refusal) {
  auto& socket = c->socket;
  const auto start = Clock::now();
  auto readDeadline = start + opt_.readTimeout;
  if (buffer.size() == 0) {
    setDeadline(c, first ? readDeadline : start + opt_.idleTimeout);
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kReadSize), socketAwaitable());
    if (ec) co_return Read::Gone;
    buffer.commit(n);
  }
  if (!first) readDeadline = Clock::now() + opt_.readTimeout;
  setDeadline(c, readDeadline);
  if (!markActive(*c)) co_return Read::Gone;

  auto refuse = [&](int status, std::string_view text) {
    refusal = errorReply(status, text);
    return Read::Refused;
  };
  // Past the deadline the socket is closed, and a read fails with whatever
  // the closed socket gives.
  auto gone = [&](const beast::error_code& ec) {
    return c->timedOut || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::connection_reset;
  };
  // A request that came whole in the first read needs no further coroutine.
  std::size_t headerBytes = 0;
  beast::error_code hec;
  if (!parseHeld(buffer, parser, false, headerBytes, hec))
    hec = co_await readParsed(socket, buffer, parser, false, headerBytes);
  if (parser.refusal != 0) co_return refuse(parser.refusal, parser.refusalText);
  if (hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow ||
      (!hec && headerBytes > opt_.headerLimit))
    co_return refuse(431, "");
  if (hec == bhttp::error::body_limit)
    co_return refuse(413, "");  // a Content-Length above the limit
  if (hec && gone(hec)) co_return Read::Gone;
  if (hec) co_return refuse(400, "");
  parser.req.headerEnd = Clock::now();
  c->phase.enter(ConnPhase::Phase::Busy, parser.req.headerEnd);
  parser.headerRead(headerBytes);

  if (!parser.is_done()) {
    if (parser.expectsContinue() && parser.req.version == "HTTP/1.1") {
      http::Response goOn;
      goOn.status = 100;
      if (!co_await writeReply(c, goOn, nullptr, false, parser.req.headerEnd + opt_.writeTimeout))
        co_return Read::Gone;
      setDeadline(c, readDeadline);
    }
    std::size_t bodyBytes = 0;
    beast::error_code bec;
    if (!parseHeld(buffer, parser, true, bodyBytes, bec))
      bec = co_await readParsed(socket, buffer, parser, true, bodyBytes);
    if (bec == bhttp::error::body_limit) co_return refuse(413, "");
    if (bec == bhttp::error::header_limit) co_return refuse(431, "");  // the trailer's share
    if (bec == bhttp::error::buffer_overflow)
      co_return trailerPending(buffer) ? refuse(431, "") : refuse(400, "");
    if (bec && gone(bec)) co_return Read::Gone;
    if (bec) co_return refuse(400, "");
  }
  c->req.remote = c->remote;
  co_return Read::Request;
}

// Runs the handler on the connection's request; false when the write limit
// cut it off, and its reply is lost: a backend that never answers cannot hold
// the connection (or its bus connections) forever. The connection's deadline
// cancels the handler only when it passes.
asio::awaitable<bool> Connections::handle(const std::shared_ptr<Conn>& c, http::Response& resp) {
  http::Request& req = c->req;
  if (req.target == "*") {
    // "OPTIONS *" asks about the server itself; anything else with "*" is malformed.
    resp.writeHeader(req.method == "OPTIONS" ? 200 : 400);
    co_return true;
  }
  // However the handler ends, the deadline no longer cancels it.
  struct Stop {
    Conn& c;
    ~Stop() { c.handling = false; }
  };
  c->handling = true;
  Stop stop{*c};
  setDeadline(c, req.headerEnd + opt_.writeTimeout);
  try {
    co_await handler_(req, resp);
  } catch (const std::exception& e) {
    // The router guards its handlers; this guards the rest. A handler torn
    // down by the limit ends this way too, with nothing to report.
    if (!c->timedOut) {
      opt_.errorLog(log::stderrPriority(3) + "http: the handler of a request from " + c->remote +
                    " failed: " + e.what() + "\n");
      if (!resp.wroteHeader()) resp.writeHeader(500);
    }
  }
  co_return !c->timedOut;
}

// Writes a reply within the write limit; false when the connection cannot be used after it.
asio::awaitable<bool> Connections::writeReply(const std::shared_ptr<Conn>& c,
                                              const http::Response& resp, const Framing* framing,
                                              bool head, Clock::time_point deadline) {
  formatHead(resp, framing, c->head);
  setDeadline(c, deadline);
  const bool withBody = !head && bodyAllowed(int(wireStatus(resp.status)));
  if (withBody && opt_.fileOf && resp.staticBody.size() >= opt_.fileSendFrom &&
      fileSendWorks_.load())
    if (auto at = opt_.fileOf(resp.staticBody))
      co_return co_await sendFromFile(*c, resp.body, resp.staticBody, at->fd, at->offset,
                                      fileSendWorks_);
  // Header and body in one gather write; the body is borrowed, and left out
  // where it may not be sent (HEAD, 1xx, 204, 304).
  std::array<asio::const_buffer, 3> parts{asio::buffer(c->head), asio::buffer(resp.body),
                                          asio::buffer(resp.staticBody)};
  std::span<asio::const_buffer> pieces(parts.data(), withBody ? parts.size() : 1);
  // Most replies fit in the socket's buffer at once: written straight away
  // (the socket never blocks), they cost no trip through the I/O loop. What
  // the socket did not take goes out as it drains.
  beast::error_code ec;
  std::size_t sent = c->socket.send(pieces, 0, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::interrupted) co_return false;
  if (sent < asio::buffer_size(pieces)) {
    for (auto& piece : pieces) {
      const std::size_t taken = std::min(sent, piece.size());
      piece += taken;
      sent -= taken;
    }
    auto [wec, n] = co_await asio::async_write(c->socket, pieces, socketAwaitable());
    (void)n;
    if (wec) co_return false;
  }
  co_return !c->timedOut;
}

}  // namespace tarnwick::server
