// The only translation unit of the program that speaks Beast: it parses
// requests, hands them to the handler as plain records and writes the replies.
#include "server/server.hpp"

#include <netdb.h>
#include <signal.h>
#include <sys/sendfile.h>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "http/status.hpp"
#include "server/conn_cap.hpp"
#include "server/exefile.hpp"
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
// For a connection's own reads and writes. They are never cancelled (its
// deadline closes the socket instead), so they are kept off the cancellation
// slot that the write limit cancels a handler through: an operation on that
// slot installs and removes a handler each time.
auto socket_awaitable() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                      asio::as_tuple(asio::use_awaitable));
}

bool bodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

// The Date header's value, formatted once a second on each I/O thread.
std::string_view httpDate() {
  thread_local std::time_t second = -1;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    size = n > 0 ? std::min(static_cast<std::size_t>(n), text.size() - 1) : 0;
  }
  return {text.data(), size};
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A status that cannot be written is a fault of ours; the client still gets a reply.
unsigned wireStatus(int status) {
  return status >= 100 && status <= 999 ? unsigned(status) : 500u;
}

// How the server frames a handler's reply on this connection.
struct Framing {
  bool keepAlive = true;
  bool http10 = false;
};

// The status line and header of a reply, formatted into `out` (its storage
// is the connection's, reused): the handler's lines in their order, with the
// later lines of a name kept right after its first. With a framing, the
// server's own rules apply: "Connection" is the server's to set; a body that
// may not be sent has no length; an unlabelled body is plain text; every
// reply has a Date and, where a body is allowed, a Content-Length (for HEAD,
// the length a GET is sent). Without one (the server's own refusals and
// interim replies) the lines go out as they are.
void formatHead(const http::Response& resp, const Framing* framing, std::string& out) {
  out.clear();
  const unsigned code = wireStatus(resp.status);
  std::string_view reason = http::reasonPhrase(int(code));
  if (reason.empty()) reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       '1',
                       '.',
                       '1',
                       ' ',
                       char('0' + code / 100),
                       char('0' + code / 10 % 10),
                       char('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  out.append(reason);
  out.append("\r\n");

  const bool hasBody = bodyAllowed(resp.status);
  auto dropped = [&](std::string_view name) {
    return framing && (http::equalFold(name, "Connection") ||
                       (!hasBody && http::equalFold(name, "Content-Length")));
  };
  const auto lines = resp.headers.fields();
  bool hasType = false, hasDate = false, hasLength = false, lentDropped = false;
  for (const auto& f : lines) {
    hasType = hasType || http::equalFold(f.name, "Content-Type");
    hasDate = hasDate || http::equalFold(f.name, "Date");
    hasLength = hasLength || http::equalFold(f.name, "Content-Length");
  }
  // Lines prepared once went out as they were prepared, unless framing drops one.
  const http::PreparedHeaders* lent = resp.headers.lent();
  if (lent)
    for (const auto& f : lent->fields) lentDropped = lentDropped || dropped(f.name);
  if (lent && !lentDropped) {
    out.append(lent->wire);
    http::formatFields(out, http::Headers::Lines({}, resp.headers.own()), dropped);
  } else {
    http::formatFields(out, lines, dropped);
  }
  if (framing) {
    if (hasBody && !hasType && resp.bodySize() > 0)
      http::appendLine(out, "Content-Type", "text/plain; charset=utf-8");
    if (!hasDate) http::appendLine(out, "Date", httpDate());
    if (hasBody && !hasLength) {
      std::array<char, 24> digits;
      auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), resp.bodySize());
      (void)ec;
      http::appendLine(out, "Content-Length", std::string_view(digits.data(), end));
    }
    if (!framing->keepAlive) http::appendLine(out, "Connection", "close");
    // HTTP/1.0 closes after each reply unless told otherwise.
    if (framing->keepAlive && framing->http10) http::appendLine(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
}

// sendfile(2) has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE on the
// calling thread, which would end the process. So an I/O thread keeps SIGPIPE
// blocked from its first file send on (blocking and unblocking around every
// call cost 5 % of the send's CPU), and takes the signal that a call raised.
// Its other writes to a closed pipe fail with EPIPE instead, as they do in the
// server's own sends.
ssize_t sendFileQuietly(int socket, int file, off_t* offset, std::size_t count) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  thread_local bool blocked = false;
  if (!blocked) blocked = pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
  const ssize_t n = ::sendfile(socket, file, offset, count);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec now{};
    sigtimedwait(&pipe, nullptr, &now);
  }
  errno = err;
  return n;
}

// Errors of sendfile that say the file cannot be sent this way at all (rather
// than that the connection failed): the server copies from memory from then on.
bool fileSendUnsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EOVERFLOW || err == ESPIPE ||
         err == EIO;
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
  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  std::string remote;
  // The request being served (also for the report of an exception that ends
  // the connection), its body and its reply: kept, so that their storage
  // serves every request of the connection.
  http::Request req;
  std::string body;
  http::Response resp;
  // Ends a handler that is still busy at the write limit: bound to the
  // connection's coroutine, emitted only when the deadline passes.
  asio::cancellation_signal cancel;
  // The connection's one deadline: for the read, the idle wait, the handler
  // and the write, whichever it is doing. Moving it later only stores it; the
  // timer is armed anew only for an earlier deadline, or when it fires before
  // the deadline it finds, so a request costs no timer call.
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armedFor = Clock::time_point::max();
  asio::steady_timer timer;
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

void armDeadline(const std::shared_ptr<Conn>& c, Clock::time_point at);
void closeSocket(Conn& c);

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

bool iequals(std::string_view a, std::string_view b) {
  return http::equalFold(a, b);
}

// A Host value is a host with an optional port: a registered name, an IPv4
// address or a bracketed IPv6 address, and no user information.
bool validHost(std::string_view value) {
  // The usual name or IPv4 address, with or without a port, is valid
  // without the full parse: letters, digits, dots and dashes are a
  // registered name's own characters, and a port is digits.
  auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  };
  std::size_t i = 0;
  while (i < value.size() && nameChar(value[i])) ++i;
  if (i > 0 && i < value.size() && value[i] == ':') {
    std::size_t digits = i + 1;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    if (digits == value.size()) return true;
  }
  if (i > 0 && i == value.size()) return true;
  auto authority = boost::urls::parse_authority(value);
  return authority && !authority->has_userinfo();
}

// Parses one request straight into our record. Header fields become the
// request's headers; trailer fields count against the header limit and are
// dropped: they must never pass for header fields, and no route reads them.
// The checks Beast leaves to us refuse the request with a status once its
// header is complete, so that no byte of its body is read: the transfer
// codings, the Host, and the form of the target.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  // Fills `request` and `content`, both emptied first: the connection's, so
  // that their storage serves every request it reads.
  RequestParser(std::size_t headerLimit, std::size_t bodyLimit, http::Request& request,
                std::string& content)
      : req(request), body(content), headerLimit_(headerLimit) {
    header_limit(static_cast<std::uint32_t>(headerLimit));
    body_limit(bodyLimit);
    req.clear();
    body.clear();
  }

  http::Request& req;
  std::string& body;
  // The status and text a refused header is answered with; 0 while not refused.
  int refusal = 0;
  std::string_view refusalText;

  // Whether the header asked to keep the connection open (a trailer changes nothing).
  bool keepAlive() const { return keepAlive_; }
  bool expectsContinue() const { return expectsContinue_; }
  // The header's size was known only once it was read: the trailer may use what it left.
  void headerRead(std::size_t bytes) {
    trailerBudget_ = headerLimit_ - std::min(bytes, headerLimit_);
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code& ec) override {
    // From the read buffer into the connection's request.
    http::copyInto(req.method, std::string_view(method.data(), method.size()));
    http::copyInto(req.target, std::string_view(target.data(), target.size()));
    req.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    version_ = version;
    ec = {};
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;  // never called for requests
  }

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    ec = {};
    if (headerDone_) {
      std::size_t n = name.size() + value.size() + 4;  // "name: value" CRLF
      if (n > trailerBudget_) {
        ec = bhttp::error::header_limit;
        return;
      }
      trailerBudget_ -= n;
      return;
    }
    if (f == bhttp::field::host) ++hosts_;
    if (f == bhttp::field::transfer_encoding) {
      if (!codings_.empty()) codings_ += ',';
      codings_.append(value.data(), value.size());
      hasCodings_ = true;
    }
    if (f == bhttp::field::expect && iequals(trimBlanks(value), "100-continue"))
      expectsContinue_ = true;
    req.headers.add(std::string_view(name.data(), name.size()),
                    std::string_view(value.data(), value.size()));
  }

  void on_header_impl(beast::error_code& ec) override {
    headerDone_ = true;
    keepAlive_ = keep_alive();
    ec = {};
    if (hasCodings_) checkCodings();
    if (refusal == 0) checkHost();
    if (refusal == 0) checkTarget();
    if (refusal != 0)
      ec = bhttp::error::bad_transfer_encoding;  // ends the read; `refusal` says why
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code& ec) override {
    if (length) body.reserve(static_cast<std::size_t>(*length));
    ec = {};
  }

  std::size_t on_body_impl(beast::string_view bytes, beast::error_code& ec) override {
    body.append(bytes.data(), bytes.size());
    ec = {};
    return bytes.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                            beast::error_code& ec) override {
    // Extensions mean nothing to us; a long one is only a way to make us buffer.
    ec = extensions.size() > kChunkExtensionLimit ? bhttp::error::bad_chunk_extension
                                                  : beast::error_code{};
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes,
                                 beast::error_code& ec) override {
    body.append(bytes.data(), bytes.size());
    ec = {};
    return bytes.size();
  }

  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  void refuse(int status, std::string_view text) {
    refusal = status;
    refusalText = text;
  }

  // A body is framed by exactly one transfer coding, "chunked"; anything else
  // could let body bytes pass for a next request.
  void checkCodings() {
    if (version_ == 10) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
    std::vector<std::string_view> codings;
    std::string_view list = codings_;
    for (;;) {
      auto comma = list.find(',');
      auto coding = trimBlanks(list.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    std::size_t chunked = 0;
    for (auto c : codings) chunked += iequals(c, "chunked") ? 1 : 0;
    if (codings.empty()) return refuse(400, "empty Transfer-Encoding");
    if (chunked > 0 && (chunked > 1 || !iequals(codings.back(), "chunked")))
      return refuse(400, "chunked is not the final transfer coding");
    if (codings.size() > chunked) return refuse(501, "unsupported transfer coding");
  }

  void checkHost() {
    if (hosts_ > 1) return refuse(400, "invalid Host header");
    auto host = req.headers.get("Host");
    if (!host) {
      if (version_ == 11) refuse(400, "missing required Host header");
      return;
    }
    if (!validHost(*host)) refuse(400, "invalid Host header");
  }

  // The target's path and query: origin form as sent, absolute form as the
  // URI says (an empty path is "/"); "*" stays for the server to answer.
  void checkTarget() {
    std::string_view t = req.target;
    if (t == "*") return;
    if (t.starts_with('/')) {
      auto q = t.find('?');
      http::copyInto(req.path, t.substr(0, q));
      if (q != std::string_view::npos) {
        req.hasQuery = true;
        http::copyInto(req.query, t.substr(q + 1));
      }
      return;
    }
    auto uri = boost::urls::parse_absolute_uri(t);
    if (!uri || !uri->has_authority() ||
        !(iequals(uri->scheme(), "http") || iequals(uri->scheme(), "https")))
      return refuse(400, "");
    std::string_view path = uri->encoded_path();
    req.path.assign(path.empty() ? std::string_view("/") : path);
    if (uri->has_query()) {
      req.hasQuery = true;
      req.query.assign(uri->encoded_query());
    }
  }

  // Longer than any real client sends; short enough that buffering it is cheap.
  static constexpr std::size_t kChunkExtensionLimit = 4096;

  std::size_t headerLimit_;
  std::size_t trailerBudget_ = 0;
  int version_ = 11;
  int hosts_ = 0;
  bool headerDone_ = false;
  bool keepAlive_ = false;
  bool expectsContinue_ = false;
  bool hasCodings_ = false;
  std::string codings_;
};

// Whether what overflowed the read buffer is a trailer (after the last chunk's
// line) rather than a chunk line that never ends.
bool trailerPending(const beast::flat_buffer& buffer) {
  std::string_view s(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (s.starts_with("\r\n")) s.remove_prefix(2);  // the end of the chunk before
  std::size_t zeros = 0;
  while (zeros < s.size() && s[zeros] == '0') ++zeros;
  if (zeros == 0 || (zeros < s.size() && std::isxdigit(static_cast<unsigned char>(s[zeros]))))
    return false;
  return s.find("\r\n", zeros) != std::string_view::npos;
}

// Parses what `buffer` holds until the parser has the header (or, with
// `whole`, the whole message); false when it needs more bytes. A parse error
// goes to `ec`; `used` counts the bytes the parser took.
bool parseHeld(beast::flat_buffer& buffer, bhttp::basic_parser<true>& parser, bool whole,
               std::size_t& used, beast::error_code& ec) {
  auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  while (!done()) {
    if (buffer.size() == 0) return false;
    const std::size_t n = parser.put(buffer.data(), ec);
    used += n;
    buffer.consume(n);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
  }
  return true;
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
    auto [rec, n] = co_await socket.async_read_some(buffer.prepare(room), socket_awaitable());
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

void closeSocket(Conn& c) {
  beast::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
  c.socket.close(ec);
}

void closeConn(const std::shared_ptr<Conn>& c) {
  asio::post(c->socket.get_executor(), [c] { closeSocket(*c); });
}

// Makes room at the cap: closed at once unless it has begun a request since
// it was chosen, which it then finishes before it ends.
void evictConn(const std::shared_ptr<Conn>& c) {
  c->evicted.store(true);
  asio::post(c->socket.get_executor(), [c] {
    if (c->phase.phase() != ConnPhase::Phase::busy) closeSocket(*c);
  });
}

// At the cap with every connection serving a request: the new one is told so
// and closed at once, so that it holds no descriptor. What the client sent
// already is read first: closed with bytes unread, the connection would be
// reset, which can destroy the reply before the client reads it.
void refuseAtCap(tcp::socket& socket) {
  static const std::string reply = [] {
    http::Response resp = errorReply(503, "too many connections");
    std::string bytes;
    formatHead(resp, nullptr, bytes);
    return bytes + resp.body;
  }();
  beast::error_code ec;
  std::array<char, 4096> scratch;
  for (int i = 0; i < 16 && socket.receive(asio::buffer(scratch), 0, ec) > 0; ++i) {
  }
  socket.send(asio::buffer(reply), 0, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// The report of an exception that ended a connection's coroutine: whatever it
// was, only that connection ends.
std::string escapedReport(const Conn& c, std::exception_ptr e) {
  std::string line = "http: connection from " + c.remote + " ended";
  if (!c.req.method.empty()) line += " while serving " + c.req.method + " " + c.req.target;
  return service::StderrPriority(3) + line + ": " + exceptionText(e) + "\n";
}

// Where the server's error lines go when the program names no writer.
void writeStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& io, http::Handler h, ServerOptions o, std::vector<asio::io_context*> w)
      : ioc(io),
        workers(std::move(w)),
        handler(std::move(h)),
        opt(std::move(o)),
        acceptStrand(asio::make_strand(io)) {
    if (!opt.errorLog) opt.errorLog = writeStderr;
  }

  asio::io_context& ioc;
  std::vector<asio::io_context*> workers;
  std::size_t nextWorker = 0;  // only the accept loop uses it
  http::Handler handler;
  ServerOptions opt;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  unsigned short port = 0;
  // The program's file, opened by listen(), that large embedded bodies are
  // sent from; none when it cannot be used. Off for good after a send that
  // says the file cannot be sent this way.
  std::optional<ExeFile> exe;
  std::atomic<bool> fileSendWorks{true};

  std::mutex mu;  // guards conns and cap
  std::atomic<bool> closing{false};
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  ConnectionCap cap{opt.maxConnections, opt.maxConnectionsPerAddress};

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
  // Without the registry's lock: the flags are ordered so that a connection
  // that turns idle as the server starts closing is closed by one side or both.
  bool markActive(Conn& c) {
    c.idle.store(false);
    if (c.phase.phase() == ConnPhase::Phase::keptAlive)
      c.phase.enter(ConnPhase::Phase::header, Clock::now());
    return !closing.load() && !c.evicted.load();
  }
  bool markIdle(Conn& c) {
    c.phase.enter(ConnPhase::Phase::keptAlive, Clock::now());
    c.idle.store(true);
    return !closing.load() && !c.evicted.load();
  }
  bool isClosing() { return closing.load(); }
  void forget(Conn* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cap.leave(c);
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

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(std::shared_ptr<Conn> c, Registration reg);
  asio::awaitable<Read> readRequest(const std::shared_ptr<Conn>& c, beast::flat_buffer& buffer,
                                    RequestParser& parser, bool first, http::Response& refusal);
  asio::awaitable<bool> handle(const std::shared_ptr<Conn>& c, http::Response& resp);
  asio::awaitable<bool> writeReply(const std::shared_ptr<Conn>& c, const http::Response& resp,
                                   const Framing* framing, bool head, Clock::time_point deadline);
  asio::awaitable<bool> writeFromFile(const std::shared_ptr<Conn>& c, std::string_view inMemory,
                                      std::string_view lent, int file, off_t offset);
  asio::awaitable<void> drain(const std::shared_ptr<Conn>& c);

  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::size_t kDrainBytes = 1 << 20;
  static constexpr auto kDrainTime = std::chrono::seconds(2);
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
    auto [ec, sock] = co_await acceptor->async_accept(home, tuple_awaitable);
    if (ec) {
      if (isClosing()) co_return;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      const auto now = Clock::now();
      if (!lastReport || now - *lastReport >= std::chrono::seconds(1)) {
        lastReport = now;
        opt.errorLog(service::StderrPriority(4) + "http: Accept error: " + ec.message() +
                     "; retrying in " + std::to_string(pause.count()) + "ms\n");
      }
      retry.expires_after(pause);
      co_await retry.async_wait(tuple_awaitable);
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
      beast::error_code rec;
      auto ep = conn->socket.remote_endpoint(rec);
      conn->remote = rec ? "" : endpointText(ep);
    }
    std::shared_ptr<Conn> evicted;
    ConnectionCap::Admission admission;
    {
      std::lock_guard lock(mu);
      if (closing) continue;  // the socket closes with conn
      admission = cap.admit(conn.get(), conn->phase, conn->remote, Clock::now());
      if (admission.evict)
        if (auto it = conns.find(static_cast<Conn*>(const_cast<void*>(admission.evict)));
            it != conns.end())
          evicted = it->second.lock();
      if (admission.admitted) conns.emplace(conn.get(), conn);
    }
    if (!admission.admitted) {
      refuseAtCap(conn->socket);
      continue;
    }
    if (evicted) evictConn(evicted);
    Registration reg(self, conn.get());
    auto& cancel = conn->cancel;
    asio::co_spawn(conn->socket.get_executor(), session(conn, std::move(reg)),
                   asio::bind_cancellation_slot(cancel.slot(), [self, conn](std::exception_ptr e) {
                     if (!e) return;
                     self->opt.errorLog(escapedReport(*conn, e));
                     conn->timer.cancel();
                     closeSocket(*conn);
                   }));
  }
}

// Reads one request: waits for its first byte (the read limit for a
// connection's first request, the idle limit for later ones), then reads
// header and body within the read limit. A request the server refuses is
// refused as soon as its header is known; one that expects "100 Continue" is
// told to go on before its body is read.
asio::awaitable<HttpServer::State::Read> HttpServer::State::readRequest(
    const std::shared_ptr<Conn>& c, beast::flat_buffer& buffer, RequestParser& parser, bool first,
    http::Response& refusal) {
  auto& socket = c->socket;
  const auto start = Clock::now();
  auto readDeadline = start + opt.readTimeout;
  if (buffer.size() == 0) {
    setDeadline(c, first ? readDeadline : start + opt.idleTimeout);
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kReadSize), socket_awaitable());
    if (ec) co_return Read::gone;
    buffer.commit(n);
  }
  if (!first) readDeadline = Clock::now() + opt.readTimeout;
  setDeadline(c, readDeadline);
  if (!markActive(*c)) co_return Read::gone;

  auto refuse = [&](int status, std::string_view text) {
    refusal = errorReply(status, text);
    return Read::refused;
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
      (!hec && headerBytes > opt.headerLimit))
    co_return refuse(431, "");
  if (hec == bhttp::error::body_limit)
    co_return refuse(413, "");  // a Content-Length above the limit
  if (hec && gone(hec)) co_return Read::gone;
  if (hec) co_return refuse(400, "");
  parser.req.headerEnd = Clock::now();
  c->phase.enter(ConnPhase::Phase::busy, parser.req.headerEnd);
  parser.headerRead(headerBytes);

  if (!parser.is_done()) {
    if (parser.expectsContinue() && parser.req.version == "HTTP/1.1") {
      http::Response goOn;
      goOn.status = 100;
      if (!co_await writeReply(c, goOn, nullptr, false, parser.req.headerEnd + opt.writeTimeout))
        co_return Read::gone;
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
    if (bec && gone(bec)) co_return Read::gone;
    if (bec) co_return refuse(400, "");
  }
  c->req.remote = c->remote;
  co_return Read::request;
}

// Runs the handler on the connection's request; false when the write limit
// cut it off, and its reply is lost: a backend that never answers cannot hold
// the connection (or its bus connections) forever. The connection's deadline
// cancels the handler only when it passes.
asio::awaitable<bool> HttpServer::State::handle(const std::shared_ptr<Conn>& c,
                                                http::Response& resp) {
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
  setDeadline(c, req.headerEnd + opt.writeTimeout);
  try {
    co_await handler(req, resp);
  } catch (const std::exception& e) {
    // The router guards its handlers; this guards the rest. A handler torn
    // down by the limit ends this way too, with nothing to report.
    if (!c->timedOut) {
      opt.errorLog(service::StderrPriority(3) + "http: panic serving " + c->remote + ": " +
                   e.what() + "\n");
      if (!resp.wroteHeader()) resp.writeHeader(500);
    }
  }
  co_return !c->timedOut;
}

// Writes a reply within the write limit; false when the connection cannot be used after it.
asio::awaitable<bool> HttpServer::State::writeReply(const std::shared_ptr<Conn>& c,
                                                    const http::Response& resp,
                                                    const Framing* framing, bool head,
                                                    Clock::time_point deadline) {
  formatHead(resp, framing, c->head);
  setDeadline(c, deadline);
  const bool withBody = !head && bodyAllowed(int(wireStatus(resp.status)));
  if (withBody && exe && resp.staticBody.size() >= opt.fileSendFrom && fileSendWorks.load())
    if (auto offset = exe->offsetOf(resp.staticBody))
      co_return co_await writeFromFile(c, resp.body, resp.staticBody, exe->fd(), *offset);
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
    auto [wec, n] = co_await asio::async_write(c->socket, pieces, socket_awaitable());
    (void)n;
    if (wec) co_return false;
  }
  co_return !c->timedOut;
}

// Writes the header and the bytes in memory before the lent ones, then the
// lent bytes from the program's file at `offset` with sendfile, waiting for
// the socket to take more whenever it is full (its deadline closes it, which
// ends the wait). Where the file cannot be sent, the rest of the lent bytes
// (the same bytes) goes from memory.
asio::awaitable<bool> HttpServer::State::writeFromFile(const std::shared_ptr<Conn>& c,
                                                       std::string_view inMemory,
                                                       std::string_view lent, int file,
                                                       off_t offset) {
  // Held back (MSG_MORE) to leave with the file's first bytes rather than in
  // a segment of their own.
  std::array<std::string_view, 2> before{c->head, inMemory};
  for (std::string_view& part : before)
    while (!part.empty()) {
      auto [ec, n] =
          co_await c->socket.async_send(asio::buffer(part), MSG_MORE, socket_awaitable());
      if (ec || c->timedOut) co_return false;
      part.remove_prefix(n);
    }
  std::size_t sent = 0;
  while (sent < lent.size()) {
    if (c->timedOut || !c->socket.is_open()) co_return false;
    const ssize_t n = sendFileQuietly(c->socket.native_handle(), file, &offset, lent.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [wec] = co_await c->socket.async_wait(tcp::socket::wait_write, socket_awaitable());
      if (wec) co_return false;
      continue;
    }
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == EBADF) co_return false;
    if (fileSendUnsupported(err)) fileSendWorks.store(false);
    break;
  }
  if (sent < lent.size()) {
    auto [ec, n] =
        co_await asio::async_write(c->socket, asio::buffer(lent.substr(sent)), socket_awaitable());
    (void)n;
    if (ec) co_return false;
  }
  co_return !c->timedOut;
}

asio::awaitable<void> HttpServer::State::session(std::shared_ptr<Conn> c, Registration reg) {
  (void)reg;
  // Room for a whole header and one read more: a trailer or a chunk line
  // that does not fit is refused instead of buffered without end.
  beast::flat_buffer buffer(opt.headerLimit + kReadSize);
  for (bool first = true;; first = false) {
    RequestParser parser(opt.headerLimit, opt.bodyLimit, c->req, c->body);
    http::Response& resp = c->resp;
    resp.clear();
    Read got = co_await readRequest(c, buffer, parser, first, resp);
    if (got == Read::gone) break;
    if (got == Read::refused) {
      if (co_await writeReply(c, resp, nullptr, false, Clock::now() + opt.writeTimeout))
        co_await drain(c);
      break;
    }
    if (!co_await handle(c, resp)) break;
    if (opt.replyBudget) http::chargeReply(*opt.replyBudget, resp);
    const bool keepAlive = parser.keepAlive() && !isClosing();
    if (resp.status == 0) resp.status = 200;
    const Framing framing{keepAlive, c->req.version == "HTTP/1.0"};
    bool ok = co_await writeReply(c, resp, &framing, c->req.method == "HEAD",
                                  c->req.headerEnd + opt.writeTimeout);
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
asio::awaitable<void> HttpServer::State::drain(const std::shared_ptr<Conn>& c) {
  beast::error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  setDeadline(c, Clock::now() + kDrainTime);
  std::array<char, 16384> scratch;
  for (std::size_t total = 0; total < kDrainBytes;) {
    auto [rec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), socket_awaitable());
    if (rec) break;
    total += n;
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
  std::string addr = address.empty() ? ":http" : address;
  auto fail = [&](const std::string& op, const std::string& text) {
    return Error("listen tcp " + addr + ": " + (op.empty() ? "" : op + ": ") + text);
  };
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
    return fail("", util::errnoText(e.code().value()));
  }
  // The program's file is opened now too, for the same reason. Without it
  // large embedded files are copied from memory, as small ones always are.
  if (state_->opt.fileSendFrom != SIZE_MAX) {
    if (auto exe = ExeFile::open())
      state_->exe.emplace(std::move(*exe));
    else
      state_->opt.errorLog(service::StderrPriority(5) +
                           "http: embedded files are sent from memory: " + exe.error().text() +
                           "\n");
  }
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

void runIoThread(asio::io_context& ioc, const std::function<void(std::string_view)>& errorLog) {
  const auto& report = errorLog ? errorLog : std::function<void(std::string_view)>(writeStderr);
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      report(service::StderrPriority(3) + "http: exception in an I/O thread: " + e.what() + "\n");
    } catch (...) {
      report(service::StderrPriority(3) + "http: exception in an I/O thread\n");
    }
  }
}

}  // namespace tarnwick::server
