// The only translation unit of the program that speaks Beast: it parses
// requests, hands them to the handler as plain records and writes the replies.
#include "server/server.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "http/status.hpp"
#include "util/errno.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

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

// The status line and header block of a reply; the body follows separately.
std::string serializeHead(const http::Response& resp, bool head, bool keepAlive) {
  int status = resp.status == 0 ? 200 : resp.status;
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += http::reasonPhrase(status);
  out += "\r\n";
  for (const auto& f : resp.headers.fields()) {
    if (http::equalFold(f.name, "Connection")) continue;
    if (!bodyAllowed(status) && http::equalFold(f.name, "Content-Length")) continue;
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  bool hasBody = bodyAllowed(status);
  if (hasBody && !resp.headers.has("Content-Type") && resp.bodySize() > 0)
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  if (!resp.headers.has("Date")) out += "Date: " + httpDate() + "\r\n";
  if (hasBody && !resp.headers.has("Content-Length"))
    out += "Content-Length: " + std::to_string(head ? resp.bodySize() : resp.bodySize()) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// A reply the server writes itself when a request cannot be read; the
// connection is closed after it.
std::string errorReply(int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + http::reasonPhrase(status);
  if (!text.empty()) body += ": " + std::string(text);
  return "HTTP/1.1 " + std::to_string(status) + " " + http::reasonPhrase(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool idle = true;  // guarded by State::mu
};

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& io, http::Handler h, ServerOptions o)
      : ioc(io), handler(std::move(h)), opt(o), acceptStrand(asio::make_strand(io)) {}

  asio::io_context& ioc;
  http::Handler handler;
  ServerOptions opt;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  unsigned short port = 0;

  std::mutex mu;
  bool closing = false;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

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
  void forget(Conn* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  std::size_t open() {
    std::lock_guard lock(mu);
    return conns.size();
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(std::shared_ptr<Conn> c);
};

namespace {

void closeConn(const std::shared_ptr<Conn>& c) {
  asio::post(c->stream.get_executor(), [c] {
    beast::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.close();
  });
}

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

}  // namespace

asio::awaitable<void> HttpServer::State::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(ioc), tuple_awaitable);
    if (ec) {
      {
        std::lock_guard lock(mu);
        if (closing) co_return;
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Running out of descriptors must not end the server: report and retry.
      std::fprintf(stderr, "http: Accept error: %s; retrying in 5ms\n", ec.message().c_str());
      asio::steady_timer t(acceptStrand, std::chrono::milliseconds(5));
      co_await t.async_wait(tuple_awaitable);
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard lock(mu);
      if (closing) continue;  // the socket closes with conn
      conns.emplace(conn.get(), conn);
    }
    asio::co_spawn(conn->stream.get_executor(), session(conn), asio::detached);
  }
}

asio::awaitable<void> HttpServer::State::session(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  auto& stream = c->stream;
  beast::flat_buffer buffer;
  std::string remote;
  {
    beast::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    remote = ec ? "" : endpointText(ep);
  }
  bool first = true;
  for (;;) {
    // Idle until the first byte of the next request. The first request's read
    // limit counts from the accept; later ones get the idle limit to begin.
    if (buffer.size() == 0) {
      stream.expires_after(first ? opt.readTimeout : opt.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
      if (ec) break;
      buffer.commit(n);
    }
    if (!first) stream.expires_after(opt.readTimeout);
    first = false;
    if (!markActive(*c)) break;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.headerLimit));
    parser.body_limit(opt.bodyLimit);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
    (void)hn;
    std::optional<std::string> fail;
    if (hec == bhttp::error::header_limit) {
      fail = errorReply(431, "");
    } else if (hec == bhttp::error::body_limit) {
      fail = errorReply(413, "");  // a Content-Length above the limit
    } else if (hec == beast::error::timeout || hec == bhttp::error::end_of_stream ||
               hec == asio::error::eof || hec == asio::error::operation_aborted ||
               hec == asio::error::connection_reset) {
      break;
    } else if (hec) {
      fail = errorReply(400, "");
    }
    auto headerEnd = Clock::now();
    if (!fail && !parser.is_done()) {
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
      (void)bn;
      if (bec == bhttp::error::body_limit) {
        fail = errorReply(413, "");
      } else if (bec) {
        break;
      }
    }
    if (!fail) {
      const auto& msg = parser.get();
      if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end())
        fail = errorReply(400, "missing required Host header");
      else if (!msg.target().starts_with("/") && !msg.target().starts_with("http://") &&
               !msg.target().starts_with("https://") && msg.target() != "*")
        fail = errorReply(400, "");
    }
    if (fail) {
      stream.expires_after(opt.writeTimeout);
      co_await asio::async_write(stream, asio::buffer(*fail), tuple_awaitable);
      break;
    }

    http::Request req = makeRequest(parser.get(), remote, headerEnd);
    http::Response resp;
    bool head = req.method == "HEAD";
    if (req.target == "*") {
      // "OPTIONS *" asks about the server itself; anything else with "*" is malformed.
      resp.writeHeader(req.method == "OPTIONS" ? 200 : 400);
    } else {
      // The reply must be written within the write limit; a handler still busy
      // then is cancelled and its reply lost, so that a backend that never
      // answers cannot hold the connection (or its bus connections) forever.
      const auto deadline = headerEnd + opt.writeTimeout;
      asio::steady_timer limit(stream.get_executor(), deadline);
      bool timedOut = false;
      try {
        auto r = co_await (handler(req, resp) || limit.async_wait(asio::use_awaitable));
        timedOut = r.index() == 1;
      } catch (const std::exception& e) {
        // The router guards its handlers; this guards the rest.
        std::fprintf(stderr, "http: panic serving %s: %s\n", remote.c_str(), e.what());
        if (!resp.wroteHeader()) resp.writeHeader(500);
      }
      if (timedOut) break;
    }

    bool keepAlive = parser.get().keep_alive();
    {
      std::lock_guard lock(mu);
      if (closing) keepAlive = false;
    }
    std::string headBytes = serializeHead(resp, head, keepAlive);
    std::array<asio::const_buffer, 3> bufs{asio::buffer(headBytes), asio::const_buffer(),
                                           asio::const_buffer()};
    if (!head && bodyAllowed(resp.status == 0 ? 200 : resp.status)) {
      bufs[1] = asio::buffer(resp.body);
      bufs[2] = asio::buffer(resp.staticBody.data(), resp.staticBody.size());
    }
    stream.expires_at(headerEnd + opt.writeTimeout);
    auto [wec, wn] = co_await asio::async_write(stream, bufs, tuple_awaitable);
    (void)wn;
    if (wec || !keepAlive) break;
    if (!markIdle(*c)) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
  forget(c.get());
}

HttpServer::HttpServer(asio::io_context& ioc, http::Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(ioc, std::move(handler), options)) {}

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
