// The only translation unit of the program that speaks Beast: it parses
// requests, hands them to the handler as plain records and writes the replies.
#include "server/server.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "http/status.hpp"
#include "service/notify.hpp"
#include "util/errno.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool bodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// A reply's body as Beast writes it: the owned bytes, then the borrowed ones,
// in one gather write without copying either.
struct ReplyBody {
  struct value_type {
    std::string_view owned;
    std::string_view borrowed;
  };
  static std::uint64_t size(const value_type& v) { return v.owned.size() + v.borrowed.size(); }

  class writer {
   public:
    using const_buffers_type = std::array<asio::const_buffer, 2>;
    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_ || size(v_) == 0) return boost::none;
      done_ = true;
      return {{{asio::buffer(v_.owned), asio::buffer(v_.borrowed)}, false}};
    }

   private:
    const value_type& v_;
    bool done_ = false;
  };
};

using Reply = bhttp::response<ReplyBody>;

// The server's own header rules, applied to a handler's reply before it is
// written: "Connection" is the server's to set; a body that may not be sent
// has no length; an unlabelled body is plain text; every reply has a Date and,
// where a body is allowed, a Content-Length (for HEAD, the length a GET is sent).
void completeHeaders(http::Response& resp, bool keepAlive) {
  if (resp.status == 0) resp.status = 200;
  resp.headers.remove("Connection");
  const bool hasBody = bodyAllowed(resp.status);
  if (!hasBody) resp.headers.remove("Content-Length");
  if (hasBody && !resp.headers.has("Content-Type") && resp.bodySize() > 0)
    resp.headers.add("Content-Type", "text/plain; charset=utf-8");
  if (!resp.headers.has("Date")) resp.headers.add("Date", httpDate());
  if (hasBody && !resp.headers.has("Content-Length"))
    resp.headers.add("Content-Length", std::to_string(resp.bodySize()));
  if (!keepAlive) resp.headers.add("Connection", "close");
}

// The one adapter from our reply to Beast's: status, reason phrase and header
// lines in our order; the body is borrowed and left out where it may not be
// sent (HEAD, 1xx, 204, 304).
Reply toBeast(const http::Response& resp, bool head) {
  Reply msg;
  msg.version(11);
  // A status Beast cannot write is a fault of ours; the client still gets a reply.
  unsigned status = resp.status >= 100 && resp.status <= 999 ? unsigned(resp.status) : 500u;
  msg.result(status);
  msg.reason(http::reasonPhrase(int(status)));
  for (const auto& f : resp.headers.fields()) msg.insert(f.name, f.value);
  if (!head && bodyAllowed(int(status))) msg.body() = {resp.body, resp.staticBody};
  return msg;
}

// A reply the server writes itself when a request cannot be read; the
// connection is closed after it, which ends its body.
http::Response errorReply(int status, std::string_view text) {
  http::Response resp;
  resp.status = status;
  resp.headers.add("Content-Type", "text/plain; charset=utf-8");
  resp.headers.add("Connection", "close");
  resp.body = std::to_string(status) + " " + http::reasonPhrase(status);
  if (!text.empty()) resp.body += ": " + std::string(text);
  return resp;
}

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)), limit(stream.get_executor()) {}
  beast::tcp_stream stream;
  std::string remote;
  // The request being served, for the report of an exception that ends the connection.
  http::Request req;
  // Ends a handler that is still busy at the write limit: bound to the
  // connection's coroutine, emitted by `limit` only when it fires.
  asio::cancellation_signal cancel;
  asio::steady_timer limit;
  // Only touched on the connection's strand: which request runs its handler,
  // and whether the limit cut it off.
  std::uint64_t requestNo = 0;
  bool handling = false;
  bool timedOut = false;
  bool idle = true;  // guarded by State::mu
};

http::Request makeRequest(const bhttp::request<bhttp::string_body>& msg, std::string remote,
                          Clock::time_point headerEnd) {
  http::Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remote = std::move(remote);
  req.headerEnd = headerEnd;
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  std::string_view t = req.target;
  // An absolute-form target ("http://host/path") carries the path after the authority.
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) {
    req.hasQuery = true;
    req.query = std::string(t.substr(q + 1));
  }
  return req;
}

void closeConn(const std::shared_ptr<Conn>& c) {
  asio::post(c->stream.get_executor(), [c] {
    beast::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.close();
  });
}

// The report of an exception that ended a connection's coroutine: whatever it
// was, only that connection ends.
void reportEscaped(const Conn& c, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::string line = "http: connection from " + c.remote + " ended";
  if (!c.req.method.empty()) line += " while serving " + c.req.method + " " + c.req.target;
  line = service::StderrPriority(3) + line + ": " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& io, http::Handler h, ServerOptions o, std::vector<asio::io_context*> w)
      : ioc(io),
        workers(std::move(w)),
        handler(std::move(h)),
        opt(o),
        acceptStrand(asio::make_strand(io)) {}

  asio::io_context& ioc;
  std::vector<asio::io_context*> workers;
  std::size_t nextWorker = 0;  // only the accept loop uses it
  http::Handler handler;
  ServerOptions opt;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  unsigned short port = 0;

  std::mutex mu;
  bool closing = false;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  // A connection's place in the registry, held by its coroutine: it is left
  // however the coroutine ends, so that shutdown never waits for a connection
  // that is gone.
  class Registration {
   public:
    Registration(std::shared_ptr<State> st, Conn* c) : st_(std::move(st)), c_(c) {}
    Registration(Registration&& o) noexcept : st_(std::move(o.st_)), c_(o.c_) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
      if (st_) st_->forget(c_);
    }

   private:
    std::shared_ptr<State> st_;
    Conn* c_;
  };

  // Marks a connection as busy with a request; false when the server is
  // closing and the connection should go instead.
  bool markActive(Conn& c) {
    std::lock_guard lock(mu);
    if (closing) return false;
    c.idle = false;
    return true;
  }
  bool markIdle(Conn& c) {
    std::lock_guard lock(mu);
    c.idle = true;
    return !closing;
  }
  bool isClosing() {
    std::lock_guard lock(mu);
    return closing;
  }
  void forget(Conn* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  std::size_t open() {
    std::lock_guard lock(mu);
    return conns.size();
  }

  // What reading one request gave.
  enum class Read {
    request,  // a request to serve
    refused,  // a request that cannot be served: `refusal` is written, then the connection closes
    gone,     // the client went away, was too slow, or the server is closing
  };
  using Parser = bhttp::request_parser<bhttp::string_body>;

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(std::shared_ptr<Conn> c, Registration reg);
  asio::awaitable<Read> readRequest(Conn& c, beast::flat_buffer& buffer, Parser& parser, bool first,
                                    http::Response& refusal);
  asio::awaitable<bool> handle(std::shared_ptr<Conn> c, http::Response& resp);
  asio::awaitable<bool> writeReply(Conn& c, http::Response& resp, bool head,
                                   Clock::time_point deadline);
};

asio::awaitable<void> HttpServer::State::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    asio::io_context& home = workers.empty() ? ioc : *workers[nextWorker++ % workers.size()];
    auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(home), tuple_awaitable);
    if (ec) {
      if (isClosing()) co_return;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Running out of descriptors must not end the server: report and retry.
      std::fprintf(stderr, "%shttp: Accept error: %s; retrying in 5ms\n",
                   service::StderrPriority(4).c_str(), ec.message().c_str());
      asio::steady_timer t(acceptStrand, std::chrono::milliseconds(5));
      co_await t.async_wait(tuple_awaitable);
      continue;
    }
    // Replies go out whole in one write: holding back their last segment for
    // the peer's delayed ACK (Nagle) only adds up to 40 ms per reply.
    {
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
    }
    auto conn = std::make_shared<Conn>(std::move(sock));
    {
      beast::error_code rec;
      auto ep = conn->stream.socket().remote_endpoint(rec);
      conn->remote = rec ? "" : endpointText(ep);
    }
    {
      std::lock_guard lock(mu);
      if (closing) continue;  // the socket closes with conn
      conns.emplace(conn.get(), conn);
    }
    Registration reg(self, conn.get());
    auto& cancel = conn->cancel;
    asio::co_spawn(conn->stream.get_executor(), session(conn, std::move(reg)),
                   asio::bind_cancellation_slot(cancel.slot(), [conn](std::exception_ptr e) {
                     if (!e) return;
                     reportEscaped(*conn, e);
                     beast::error_code ec;
                     conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
                     conn->stream.close();
                   }));
  }
}

// Reads one request: waits for its first byte (the read limit for a
// connection's first request, the idle limit for later ones), then reads
// header and body within the read limit.
asio::awaitable<HttpServer::State::Read> HttpServer::State::readRequest(Conn& c,
                                                                        beast::flat_buffer& buffer,
                                                                        Parser& parser, bool first,
                                                                        http::Response& refusal) {
  auto& stream = c.stream;
  if (buffer.size() == 0) {
    stream.expires_after(first ? opt.readTimeout : opt.idleTimeout);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
    if (ec) co_return Read::gone;
    buffer.commit(n);
  }
  if (!first) stream.expires_after(opt.readTimeout);
  if (!markActive(c)) co_return Read::gone;

  parser.header_limit(static_cast<std::uint32_t>(opt.headerLimit));
  parser.body_limit(opt.bodyLimit);
  auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
  (void)hn;
  if (hec == bhttp::error::header_limit) {
    refusal = errorReply(431, "");
    co_return Read::refused;
  }
  if (hec == bhttp::error::body_limit) {
    refusal = errorReply(413, "");  // a Content-Length above the limit
    co_return Read::refused;
  }
  if (hec == beast::error::timeout || hec == bhttp::error::end_of_stream ||
      hec == asio::error::eof || hec == asio::error::operation_aborted ||
      hec == asio::error::connection_reset)
    co_return Read::gone;
  if (hec) {
    refusal = errorReply(400, "");
    co_return Read::refused;
  }
  const auto headerEnd = Clock::now();
  if (!parser.is_done()) {
    auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
    (void)bn;
    if (bec == bhttp::error::body_limit) {
      refusal = errorReply(413, "");
      co_return Read::refused;
    }
    if (bec) co_return Read::gone;
  }
  const auto& msg = parser.get();
  if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) {
    refusal = errorReply(400, "missing required Host header");
    co_return Read::refused;
  }
  if (!msg.target().starts_with("/") && !msg.target().starts_with("http://") &&
      !msg.target().starts_with("https://") && msg.target() != "*") {
    refusal = errorReply(400, "");
    co_return Read::refused;
  }
  c.req = makeRequest(msg, c.remote, headerEnd);
  co_return Read::request;
}

// Runs the handler on the connection's request; false when the write limit
// cut it off, and its reply is lost: a backend that never answers cannot hold
// the connection (or its bus connections) forever. The limit's timer cancels
// the handler only when it fires, so a request that finishes in time costs no
// more than arming and cancelling it.
asio::awaitable<bool> HttpServer::State::handle(std::shared_ptr<Conn> c, http::Response& resp) {
  http::Request& req = c->req;
  if (req.target == "*") {
    // "OPTIONS *" asks about the server itself; anything else with "*" is malformed.
    resp.writeHeader(req.method == "OPTIONS" ? 200 : 400);
    co_return true;
  }
  // However the handler ends, the limit stops with it.
  struct Stop {
    Conn& c;
    ~Stop() {
      c.handling = false;
      c.limit.cancel();
    }
  };
  const std::uint64_t n = ++c->requestNo;
  c->handling = true;
  c->timedOut = false;
  Stop stop{*c};
  c->limit.expires_at(req.headerEnd + opt.writeTimeout);
  c->limit.async_wait([c, n](beast::error_code ec) {
    if (ec || !c->handling || c->requestNo != n) return;
    c->timedOut = true;
    c->cancel.emit(asio::cancellation_type::terminal);
  });
  try {
    co_await handler(req, resp);
  } catch (const std::exception& e) {
    // The router guards its handlers; this guards the rest. A handler torn
    // down by the limit ends this way too, with nothing to report.
    if (!c->timedOut) {
      std::fprintf(stderr, "%shttp: panic serving %s: %s\n", service::StderrPriority(3).c_str(),
                   c->remote.c_str(), e.what());
      if (!resp.wroteHeader()) resp.writeHeader(500);
    }
  }
  co_return !c->timedOut;
}

// Writes a reply within the write limit; false when the connection cannot be used after it.
asio::awaitable<bool> HttpServer::State::writeReply(Conn& c, http::Response& resp, bool head,
                                                    Clock::time_point deadline) {
  Reply msg = toBeast(resp, head);
  c.stream.expires_at(deadline);
  auto [ec, n] = co_await bhttp::async_write(c.stream, msg, tuple_awaitable);
  (void)n;
  co_return !ec;
}

asio::awaitable<void> HttpServer::State::session(std::shared_ptr<Conn> c, Registration reg) {
  (void)reg;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    Parser parser;
    http::Response resp;
    Read got = co_await readRequest(*c, buffer, parser, first, resp);
    if (got == Read::gone) break;
    if (got == Read::refused) {
      co_await writeReply(*c, resp, false, Clock::now() + opt.writeTimeout);
      break;
    }
    if (!co_await handle(c, resp)) break;
    const bool keepAlive = parser.get().keep_alive() && !isClosing();
    completeHeaders(resp, keepAlive);
    bool ok =
        co_await writeReply(*c, resp, c->req.method == "HEAD", c->req.headerEnd + opt.writeTimeout);
    if (!ok || !keepAlive || !markIdle(*c)) break;
  }
  beast::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c->stream.close();
}

HttpServer::HttpServer(asio::io_context& ioc, http::Handler handler, ServerOptions options,
                       std::vector<asio::io_context*> workers)
    : state_(std::make_shared<State>(ioc, std::move(handler), options, std::move(workers))) {}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::port() const {
  return state_->port;
}

Status HttpServer::listen(const std::string& address) {
  std::string addr = address.empty() ? ":http" : address;
  auto fail = [&](const std::string& op, const std::string& text) {
    return Error("listen tcp " + addr + ": " + (op.empty() ? "" : op + ": ") + text);
  };
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos)
      return Error("listen tcp " + addr + ": address " + addr + ": missing ']' in address");
    host = addr.substr(1, close - 1);
    if (close + 1 >= addr.size() || addr[close + 1] != ':')
      return Error("listen tcp " + addr + ": address " + addr + ": missing port in address");
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos)
      return Error("listen tcp " + addr + ": address " + addr + ": missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos)
      return Error("listen tcp " + addr + ": address " + addr + ": too many colons in address");
    port = addr.substr(colon + 1);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const bool anyHost = host.empty();
  int rc = ::getaddrinfo(anyHost ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                         &hints, &found);
  if (rc != 0) return fail("", std::string(gai_strerror(rc)));
  std::vector<tcp::endpoint> candidates;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    candidates.push_back(ep);
  }
  ::freeaddrinfo(found);
  if (candidates.empty()) return fail("", "no suitable address found");
  unsigned short portNumber = candidates.front().port();
  std::vector<tcp::endpoint> order;
  if (anyHost) {
    // Every local address: one dual-stack socket, or IPv4 alone where IPv6 is off.
    order = {tcp::endpoint(tcp::v6(), portNumber), tcp::endpoint(tcp::v4(), portNumber)};
  } else {
    for (auto& ep : candidates)
      if (ep.address().is_v4()) order.push_back(ep);
    for (auto& ep : candidates)
      if (ep.address().is_v6()) order.push_back(ep);
  }

  std::string lastError;
  for (const auto& ep : order) {
    tcp::acceptor acc(state_->acceptStrand);
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) {
      lastError = fail("socket", util::errnoText(ec.value())).text();
      continue;
    }
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(!anyHost), ec);
    acc.bind(ep, ec);
    if (ec) return fail("bind", util::errnoText(ec.value()));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", util::errnoText(ec.value()));
    state_->port = acc.local_endpoint().port();
    state_->acceptor.emplace(std::move(acc));
    return {};
  }
  return Error(lastError);
}

void HttpServer::start() {
  asio::co_spawn(state_->acceptStrand, state_->acceptLoop(), asio::detached);
}

asio::awaitable<bool> HttpServer::shutdown(Clock::duration limit) {
  auto st = state_;
  const auto deadline = Clock::now() + limit;
  {
    std::lock_guard lock(st->mu);
    st->closing = true;
    for (auto& [raw, weak] : st->conns)
      if (auto c = weak.lock(); c && c->idle) closeConn(c);
  }
  asio::post(st->acceptStrand, [st] {
    if (st->acceptor) {
      boost::system::error_code ec;
      st->acceptor->close(ec);
    }
  });
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (st->open() > 0) {
    if (Clock::now() >= deadline) co_return false;
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(tuple_awaitable);
  }
  co_return true;
}

}  // namespace tarnwick::server
