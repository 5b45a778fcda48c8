// What an attacker can send before any token check, against the built binary:
// each row's raw bytes, the status line the server must answer with (or none)
// and whether the connection is closed after it. The process must be alive and
// answering after the whole table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/box.hpp"
#include "support/exposition.hpp"
#include "support/process.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "hostile-token";

// Reads from fd until one whole reply has arrived (its Content-Length, or the
// end of the connection when it has none), the peer closes, or time is up.
// Bytes past the reply (a pipelined one) stay in `pending` for the next call.
struct Received {
  std::string reply;
  bool closed = false;
};
Received readReply(int fd, std::string& pending, std::chrono::milliseconds limit) {
  Received r;
  r.reply = std::move(pending);
  pending.clear();
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto end = r.reply.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = r.reply.substr(0, end);
      auto cl = head.find("\r\nContent-Length: ");
      std::optional<std::size_t> size;
      // Interim replies and replies of known length end without the connection.
      if (head.rfind("HTTP/1.1 1", 0) == 0) size = end + 4;
      if (cl != std::string::npos) size = end + 4 + std::stoul(head.substr(cl + 18));
      if (size && r.reply.size() >= *size) {
        pending = r.reply.substr(*size);
        r.reply.resize(*size);
        return r;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.reply.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether the peer closes the connection within the time.
bool closesWithin(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close before it has read everything
    off += static_cast<std::size_t>(n);
  }
}

std::string post(const std::string& headers, const std::string& body = "") {
  return "POST /login HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}
std::string chunked(const std::string& body) {
  return post("Transfer-Encoding: chunked\r\n", body);
}
// A request whose header (request line to the blank line) is exactly `size` bytes.
std::string headerOfSize(std::size_t size) {
  std::string start = "GET /login HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

enum class After { Closed, Kept };

struct Row {
  const char* name;
  std::string bytes;
  // The reply's status line; empty when the connection must end without one.
  std::string status;
  After after;
  // A line the reply's header or body must hold, when not empty.
  std::string holds = "";
};

TEST(HostileClients, Table) {
  auto server = startServer(kToken);
  const int port = server->port;
  const std::string verifyByTrailer =
      "POST /api/auth/verify HTTP/1.1\r\nHost: x\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\r\nAuthorization: "
      "Bearer " +
      kToken + "\r\n\r\n";
  std::string manyTrailerLines;
  for (int i = 0; i < 10000; ++i) manyTrailerLines += "X-T" + std::to_string(i) + ": v\r\n";

  const Row rows[] = {
      // Trailers: bounded by the header limit, never read as header fields.
      {"trailer field of 64 KiB", chunked("0\r\nX-T: " + std::string(65536, 'a') + "\r\n\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", After::Closed},
      {"ten thousand trailer lines", chunked("0\r\n" + manyTrailerLines + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", After::Closed},
      {"small trailer", chunked("3\r\nabc\r\n0\r\nX-T: v\r\n\r\n"), "HTTP/1.1 200 OK\r\n",
       After::Kept},
      {"Authorization only in the trailer", verifyByTrailer, "HTTP/1.1 401 Unauthorized\r\n",
       After::Kept, "{\"ok\":false}"},
      {"Host only in the trailer",
       "POST /login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed, "missing required Host header"},
      // Transfer codings: exactly one final "chunked", or the connection ends.
      {"unknown coding", post("Transfer-Encoding: xchunked\r\n"),
       "HTTP/1.1 501 Not Implemented\r\n", After::Closed},
      {"chunked not final", post("Transfer-Encoding: chunked, identity\r\n"),
       "HTTP/1.1 400 Bad Request\r\n", After::Closed},
      {"a coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n"),
       "HTTP/1.1 501 Not Implemented\r\n", After::Closed},
      {"identity", post("Transfer-Encoding: identity\r\n"), "HTTP/1.1 501 Not Implemented\r\n",
       After::Closed},
      {"codings over two lines", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
       "HTTP/1.1 501 Not Implemented\r\n", After::Closed},
      {"chunked in capitals", post("Transfer-Encoding: CHUNKED\r\n", "0\r\n\r\n"),
       "HTTP/1.1 200 OK\r\n", After::Kept},
      {"unknown coding hiding a request",
       post("Transfer-Encoding: xchunked\r\nContent-Length: 38\r\n",
            "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"),
       "HTTP/1.1 501 Not Implemented\r\n", After::Closed},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed},
      // Request smuggling shapes.
      {"Content-Length and chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
       "HTTP/1.1 400 Bad Request\r\n", After::Closed},
      {"chunked and Content-Length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
       "HTTP/1.1 400 Bad Request\r\n", After::Closed},
      {"two lengths", post("Content-Length: 1\r\nContent-Length: 2\r\n", "ab"),
       "HTTP/1.1 400 Bad Request\r\n", After::Closed},
      {"negative length", post("Content-Length: -1\r\n"), "HTTP/1.1 400 Bad Request\r\n",
       After::Closed},
      {"space before the colon", post("Transfer-Encoding : chunked\r\n", "0\r\n\r\n"),
       "HTTP/1.1 400 Bad Request\r\n", After::Closed},
      {"bare line feeds", "GET /login HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request\r\n",
       After::Closed},
      // Host: one, and a host[:port].
      {"two Host fields", "GET /login HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed, "invalid Host header"},
      {"Host with user information", "GET /login HTTP/1.1\r\nHost: u@h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed, "invalid Host header"},
      {"Host with a blank", "GET /login HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed, "invalid Host header"},
      {"Host with a bad port", "GET /login HTTP/1.1\r\nHost: h:http\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed, "invalid Host header"},
      {"Host with a bad escape", "GET /login HTTP/1.1\r\nHost: h%zz\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed, "invalid Host header"},
      {"Host with a quote", "GET /login HTTP/1.1\r\nHost: h\"x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed, "invalid Host header"},
      {"Host with two ports", "GET /login HTTP/1.1\r\nHost: h:80:90\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed, "invalid Host header"},
      {"Host with a port ending in a letter", "GET /login HTTP/1.1\r\nHost: h.:1x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed, "invalid Host header"},
      {"Host with an empty port", "GET /login HTTP/1.1\r\nHost: h:\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       After::Kept},
      {"Host of a port only", "GET /login HTTP/1.1\r\nHost: :80\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       After::Kept},
      {"Host of mixed case with a dash", "GET /login HTTP/1.1\r\nHost: H-1.Example.COM:0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", After::Kept},
      {"Host without a value in HTTP/1.1", "GET /login HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed, "missing required Host header"},
      {"IPv6 Host and port", "GET /login HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", After::Kept},
      {"IPv4 Host and port", "GET /login HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", After::Kept},
      // Absolute-form targets: the path is what the URI says.
      {"absolute form, path in the query",
       "GET http://h?x=/api/services HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       After::Kept, "<!doctype html>"},
      {"absolute form with a path", "GET http://h/api/status HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n", After::Kept},
      {"absolute form without an authority", "GET http:/api/status HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed},
      {"absolute form of another scheme", "GET ftp://h/x HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", After::Closed},
      // Malformed bodies get an answer before the connection closes.
      {"overflowing chunk size", chunked("1FFFFFFFFFFFFFFFFF\r\nx\r\n"),
       "HTTP/1.1 400 Bad Request\r\n", After::Closed},
      {"over-long chunk extension", chunked("1;" + std::string(70000, 'e') + "\r\nx\r\n0\r\n\r\n"),
       "HTTP/1.1 400 Bad Request\r\n", After::Closed},
      {"chunk without its line end", chunked("3\r\nabcXY0\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\n",
       After::Closed},
      // Oversized parts.
      {"header of exactly 64 KiB", headerOfSize(65536), "HTTP/1.1 200 OK\r\n", After::Kept},
      {"header one byte over 64 KiB", headerOfSize(65537),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", After::Closed},
      {"request line over 64 KiB",
       "GET /" + std::string(70000, 'l') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", After::Closed},
      {"declared body over 64 KiB", post("Content-Length: 65537\r\n"),
       "HTTP/1.1 413 Request Entity Too Large\r\n", After::Closed},
      {"chunked body over 64 KiB",
       chunked("10000\r\n" + std::string(65536, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n"),
       "HTTP/1.1 413 Request Entity Too Large\r\n", After::Closed},
      {"refused before the body it expects to send",
       post("Expect: 100-continue\r\nContent-Length: 1000000\r\n"),
       "HTTP/1.1 413 Request Entity Too Large\r\n", After::Closed},
      // Small protocol gaps.
      {"HTTP/1.0 kept alive", "GET /login HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", After::Kept, "\r\nConnection: keep-alive\r\n"},
      {"HTTP/1.0 without keep-alive", "GET /login HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       After::Closed, "\r\nConnection: close\r\n"},
      {"failed precondition", "GET / HTTP/1.1\r\nHost: x\r\nIf-Match: \"x\"\r\n\r\n",
       "HTTP/1.1 412 Precondition Failed\r\n", After::Kept},
      {"pipelined requests",
       "GET /login HTTP/1.1\r\nHost: x\r\n\r\nGET /login HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", After::Kept},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "HTTP/1.1 400 Bad Request\r\n",
       After::Closed},
  };

  // Survived cases that run alongside the table: idle connections that never
  // send a byte, and one that sends a header a byte at a time (slowloris).
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connectTo(port));
  int slow = connectTo(port);
  std::thread loris([slow] {
    const std::string header = "GET /login HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    sendAll(slow, header);
    for (int i = 0; i < 40; ++i) {
      if (::send(slow, "s", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(1s);
    }
  });

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = connectTo(port);
    if (fd < 0) {
      ADD_FAILURE() << "the server is gone";
      break;
    }
    sendAll(fd, row.bytes);
    std::string pending;
    auto got = readReply(fd, pending, 10s);
    if (row.status.empty()) {
      EXPECT_EQ(got.reply, "");
    } else {
      EXPECT_EQ(got.reply.substr(0, row.status.size()), row.status) << got.reply.substr(0, 300);
    }
    if (!row.holds.empty()) {
      EXPECT_NE(got.reply.find(row.holds), std::string::npos) << got.reply.substr(0, 300);
    }
    if (row.after == After::Kept) {
      // Still open: it answers the next request, and nothing was left over
      // from this one to be read as a request of its own.
      if (std::string(row.name) == "pipelined requests") {
        auto second = readReply(fd, pending, 5s);
        EXPECT_EQ(second.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second.reply;
      }
      sendAll(fd, "GET /login HTTP/1.1\r\nHost: x\r\n\r\n");
      auto next = readReply(fd, pending, 5s);
      EXPECT_EQ(next.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next.reply.substr(0, 300);
      EXPECT_FALSE(next.closed);
      EXPECT_EQ(pending, "") << "a reply nobody asked for";
    } else {
      EXPECT_TRUE(got.closed || closesWithin(fd, 5s));
    }
    ::close(fd);
  }

  // The slow header is cut off by the read limit (30 s from the accept).
  EXPECT_TRUE(closesWithin(slow, 40s));
  loris.join();
  ::close(slow);
  for (int fd : idle) ::close(fd);

  // Alive and answering.
  auto page = httpGet(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(server->process->wait(0ms).has_value());
  std::printf("server RSS after the hostile table: %ld KiB\n", rssKiB(server->process->pid()));
}

// A request that arrives in pieces, cut anywhere in its header, its body or
// its chunk lines, is read whole; a second request pipelined behind it and cut
// in two is read as well, and nothing is read twice.
TEST(HostileClients, RequestsArrivingInPiecesAreReadWhole) {
  auto server = startServer(kToken);
  const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
  const std::string get = "GET /login HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Cut {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> statuses;  // one per reply, in order
  };
  const Cut cuts[] = {
      {"in the request line", {"GE", "T /lo", "gin HTTP/1.1\r\nHost: x\r\n\r\n"}, {"200"}},
      {"between a field's CR and LF", {"GET /login HTTP/1.1\r\nHost: x\r", "\n\r", "\n"}, {"200"}},
      {"in the Authorization field",
       {"POST /api/auth/verify HTTP/1.1\r\nHost: x\r\nAuthor",
        bearer.substr(6) + "Content-Length: 0\r\n\r\n"},
       {"200"}},
      {"in a declared body",
       {"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", "c", "de"},
       {"200"}},
      {"in chunk lines and the last chunk",
       {"POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r", "\nabc\r\n",
        "0\r\n", "\r\n"},
       {"200"}},
      {"a pipelined second request cut in two",
       {get + get.substr(0, 9), get.substr(9)},
       {"200", "200"}},
      {"a body cut off by the end of the stream",
       {"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", ""},
       {"400"}},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    int fd = connectTo(server->port);
    ASSERT_GE(fd, 0) << "the server is gone";
    for (const auto& piece : cut.pieces) {
      if (piece.empty()) {
        ::shutdown(fd, SHUT_WR);  // the client's end of stream
        continue;
      }
      sendAll(fd, piece);
      awaitServerRead(fd);  // so that each piece is a read of its own
    }
    std::string pending;
    for (const auto& status : cut.statuses) {
      auto got = readReply(fd, pending, 5s);
      EXPECT_EQ(got.reply.substr(0, 12), "HTTP/1.1 " + status) << got.reply.substr(0, 300);
    }
    if (cut.pieces.back().empty()) {
      EXPECT_TRUE(closesWithin(fd, 5s));
      EXPECT_EQ(pending, "");
    } else {
      // Nothing of the pieces is left over to pass for a request of its own.
      sendAll(fd, get);
      auto next = readReply(fd, pending, 5s);
      EXPECT_EQ(next.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next.reply.substr(0, 300);
      EXPECT_EQ(pending, "");
    }
    ::close(fd);
  }
  EXPECT_FALSE(server->process->wait(0ms).has_value());
}

// A client that waits for "100 Continue" before it sends the body gets it.
TEST(HostileClients, ExpectContinueIsAnsweredBeforeTheBody) {
  auto server = startServer(kToken);
  int fd = connectTo(server->port);
  sendAll(fd,
          "POST /login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  std::string pending;
  auto interim = readReply(fd, pending, 5s);
  EXPECT_EQ(interim.reply, "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, "abc");
  auto final = readReply(fd, pending, 5s);
  EXPECT_EQ(final.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << final.reply.substr(0, 300);
  ::close(fd);
}

// Lowers the server's soft limit on descriptors to a few more than it holds
// once it is up.
void leaveFewDescriptors(pid_t pid) {
  std::size_t open = 0;
  for ([[maybe_unused]] auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++open;
  rlimit low{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &low), 0);
  low.rlim_cur = open + 4;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
}

std::size_t acceptErrorLines(const std::string& err) {
  std::size_t lines = 0;
  for (std::size_t at = err.find("http: cannot accept a connection: too many open files");
       at != std::string::npos; at = err.find("http: cannot accept a connection", at + 1))
    ++lines;
  return lines;
}

// Out of descriptors, the accept loop backs off instead of logging every 5 ms,
// and serves again once descriptors are free.
TEST(HostileClients, AcceptErrorsBackOff) {
  auto server = startServer(kToken);
  // A request before the limit: the sanitized build checks an object's type
  // the first time it meets that type, with a pipe, and out of descriptors
  // that check fails as if the object were bad. The last request below is
  // served while the server takes queued connections up to its limit again.
  ASSERT_EQ(httpRequest(server->port, HttpRequest{}, 10s).status, 200);
  ASSERT_NO_FATAL_FAILURE(leaveFewDescriptors(server->process->pid()));

  std::vector<int> held;
  for (int i = 0; i < 40; ++i) held.push_back(connectTo(server->port));
  std::this_thread::sleep_for(3s);
  std::string err = server->process->err();
  const std::size_t lines = acceptErrorLines(err);
  EXPECT_GE(lines, 1u) << err;
  EXPECT_LE(lines, 5u) << err.substr(0, 2000);

  for (int fd : held) ::close(fd);
  auto page = httpRequest(server->port, HttpRequest{}, 10s);
  EXPECT_EQ(page.status, 200);
}

// A connection from `source` (any loopback address), with a receive buffer of
// `receiveBuffer` bytes when that is not 0: a client that reads little or
// nothing keeps the server's reply waiting. -1 when it cannot connect.
int connectFrom(int port, const char* source, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before the connection is made, so that the window it offers is small.
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer has closed the connection by now, without waiting; a
// connection the server has sent nothing on reads nothing else.
bool closedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Connections that never send a request cannot use up the server: at its cap
// it makes room from a connection idle between requests for a second or
// more, or else from the one waiting longest for a header; one address
// cannot hold more than its own cap; and when every connection serves a
// request, a new one is told so and closed.
TEST(HostileClients, ConnectionCap) {
  auto server = startServer(kToken, "maxConnections = 64\nmaxConnectionsPerAddress = 48\n");
  const int port = server->port;
  const std::string get = "GET /login HTTP/1.1\r\nHost: x\r\n\r\n";
  auto served = [&](int fd) {
    sendAll(fd, get);
    std::string pending;
    return readReply(fd, pending, 10s).reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  };
  auto openSilent = [&](const char* from, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(connectFrom(port, from));
    for (int fd : fds) EXPECT_GE(fd, 0);
    return fds;
  };
  // The oldest 16 from one address, 48 (that address's cap) from another: the
  // server takes them in this order.
  std::vector<int> older = openSilent("127.0.0.3", 16);
  std::vector<int> younger = openSilent("127.0.0.2", 48);
  auto noneClosed = [](const std::vector<int>& fds, std::size_t from) {
    for (std::size_t i = from; i < fds.size(); ++i)
      if (closedNow(fds[i])) return false;
    return true;
  };

  // At the cap, a new client is served; the connection waiting longest for a
  // header makes room, and only it.
  int first = connectFrom(port, "127.0.0.1");
  EXPECT_TRUE(served(first));
  EXPECT_TRUE(closesWithin(older[0], 10s));
  EXPECT_TRUE(noneClosed(older, 1));
  EXPECT_TRUE(noneClosed(younger, 0));
  // One address at its own cap makes room among its own, though the other
  // address's connections have waited longer: younger[0] goes, not older[1].
  int more = connectFrom(port, "127.0.0.2");
  EXPECT_TRUE(closesWithin(younger[0], 10s));
  EXPECT_TRUE(noneClosed(older, 1));
  EXPECT_TRUE(noneClosed(younger, 1));
  EXPECT_TRUE(served(more));
  // A connection idle between requests for a second makes room before any
  // that waits for a header, the longest idle first: `first` rather than
  // `more`. The server counts the second on its own clock, so the test waits
  // that long.
  std::this_thread::sleep_for(1200ms);
  int last = connectFrom(port, "127.0.0.1");
  EXPECT_TRUE(served(last));
  EXPECT_TRUE(closesWithin(first, 10s));
  EXPECT_FALSE(closedNow(more));
  EXPECT_TRUE(noneClosed(older, 1));
  EXPECT_TRUE(noneClosed(younger, 1));
  for (int fd : older) ::close(fd);
  for (int fd : younger) ::close(fd);
  for (int fd : {first, more, last}) ::close(fd);
  EXPECT_FALSE(server->process->wait(0ms).has_value());
}

// At the cap with every connection serving a request, a new connection gets
// 503 and is closed, and the requests are not disturbed.
TEST(HostileClients, ConnectionCapWhenEveryConnectionIsBusy) {
  auto server = startServer(kToken, "maxConnections = 64\nmaxConnectionsPerAddress = 48\n");
  const int port = server->port;
  // Each request waits for the body it announced.
  std::vector<int> busy;
  for (int i = 0; i < 64; ++i) {
    int fd = connectFrom(port, i % 2 ? "127.0.0.4" : "127.0.0.5");
    ASSERT_GE(fd, 0);
    sendAll(fd,
            "POST /login HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    busy.push_back(fd);
  }
  // "100 Continue" comes once a request's header is read: then it is under way.
  for (int fd : busy) {
    std::string pending;
    EXPECT_EQ(readReply(fd, pending, 30s).reply, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  int refused = connectFrom(port, "127.0.0.1");
  std::string pending;
  auto got = readReply(refused, pending, 10s);
  EXPECT_EQ(got.reply,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n503 Service Unavailable: too many connections");
  EXPECT_TRUE(got.closed);
  ::close(refused);
  for (int fd : busy) {
    sendAll(fd, "abc");
    std::string rest;
    EXPECT_EQ(readReply(fd, rest, 10s).reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ::close(fd);
  }
  // Room again once the server has seen them go.
  EXPECT_TRUE(eventually([&] { return httpGet(port, "/").status == 200; }));
  EXPECT_FALSE(server->process->wait(0ms).has_value());
}

// Native journal entries of one control byte repeated, from the transient unit
// this runs as; it stays until journald has stored the last of them under
// the unit, so that every one is attributed to it.
constexpr const char* kControlBytesWriter = R"(
import socket, subprocess, sys, time
unit, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
def send(msg):
    s.sendto(b"MESSAGE\n" + len(msg).to_bytes(8, "little") + msg + b"\n",
             "/run/systemd/journal/socket")
for i in range(count):
    send(b"\x01" * size)
send(b"done")
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    last = subprocess.run(["journalctl", "-q", "-o", "cat", "-n", "1", "_SYSTEMD_UNIT=" + unit],
                          capture_output=True).stdout
    if last.rstrip(b"\n") == b"done":
        sys.exit(0)
    time.sleep(0.05)
sys.exit(1)
)";

const std::string kReadToken = "hostile-read-token";

// Freed memory waits in AddressSanitizer's quarantine (256 MiB), so the
// resident size of a sanitized server says little about what it holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::map<std::string, std::string> metricsOf(int port) {
  auto r = httpGet(port, "/api/metrics", {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(r.status, 200);
  return exposedSamples(r.body);
}

std::size_t sampleOf(int port, const std::string& series) {
  auto samples = metricsOf(port);
  auto it = samples.find(series);
  if (it == samples.end()) {
    ADD_FAILURE() << "no series " << series;
    return SIZE_MAX;
  }
  return std::stoull(it->second);
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A unit whose journal lines are control bytes, each of which JSON writes as
// six: the logs reply is cut on the JSON's bytes, and the replies that
// clients do not read hold no more than the reply budget, counted exactly.
TEST(HostileClientsBox, ControlByteLogsStayWithinTheReplyBudget) {
  boxName();
  const std::string unit = "tw-control-" + std::to_string(::getpid()) + ".service";
  // 300 messages of 64 KiB, each kept whole (the longest a message keeps):
  // 18.75 MiB of messages, over 110 MiB as JSON.
  constexpr int kEntries = 300;
  constexpr std::size_t kMessage = 64 * 1024;
  ASSERT_EQ(
      box("exec", {"systemd-run", "--quiet", "--wait", "--unit=" + unit, "/usr/bin/python3", "-c",
                   kControlBytesWriter, unit, std::to_string(kEntries), std::to_string(kMessage)}),
      0);
  auto server = startServer(
      kToken, "readToken = '" + kReadToken + "'\n[services]\nmanaged = ['" + unit + "']\n");
  const int port = server->port;
  const long idleKiB = rssKiB(server->process->pid());
  const std::string logs = "/api/services/" + unit + "/logs?lines=5000";
  const std::vector<std::pair<std::string, std::string>> reader = {
      {"Authorization", "Bearer " + kReadToken}};

  // One reply, read: the newest entries within 16 MiB of JSON, and how many
  // were left out.
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  const std::string escaped = [&] {
    std::string m;
    for (std::size_t i = 0; i < kMessage; ++i) m += "\\u0001";
    return "\"message\":\"" + m + "\"}";
  }();
  auto whole = httpGet(port, logs, reader);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "application/json");
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(whole.body.size()));
  const std::size_t kept = countOf(whole.body, escaped);  // the last one is "done"
  const std::size_t size = whole.body.size();
  EXPECT_LE(size, kLimit);
  EXPECT_GT(size + escaped.size() + 100, kLimit) << "one more entry would have fitted";
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(countOf(whole.body, "\"timestamp\""), kept + 1);
  EXPECT_TRUE(whole.body.ends_with(",\"priority\":6,\"message\":\"done\"}]\n"));
  EXPECT_EQ(whole.header("Tarnwick-Logs-Omitted"), std::to_string(kEntries - kept));
  // Without a cut, the header is not there.
  auto last = httpGet(port, "/api/services/" + unit + "/logs?lines=2", reader);
  EXPECT_EQ(countOf(last.body, escaped), 1u);
  EXPECT_FALSE(last.header("Tarnwick-Logs-Omitted").has_value());
  // After a cursor, the newest are left out instead: the oldest entry's
  // cursor gives the next ones, as many as fit, and says how many of the
  // 5000 asked for were there beyond them.
  const std::string first = commandOutput(
      "journalctl -q -n 400 -o export --output-fields=PRIORITY _SYSTEMD_UNIT=" + unit +
      " | sed -n 's/^__CURSOR=//p' | head -n 1");
  ASSERT_FALSE(first.empty());
  std::string cursor;
  for (char ch : first.substr(0, first.find('\n'))) {
    static const char* kHex = "0123456789ABCDEF";
    if (std::isalnum(static_cast<unsigned char>(ch)))
      cursor += ch;
    else
      cursor += std::string("%") + kHex[(ch >> 4) & 15] + kHex[ch & 15];
  }
  auto onward = httpGet(port, logs + "&after=" + cursor, reader);
  ASSERT_EQ(onward.status, 200);
  EXPECT_LE(onward.body.size(), kLimit);
  const std::size_t onwardKept = countOf(onward.body, escaped.substr(0, 20));
  // Entries 2 to 300 and "done" follow the first; "done" was one of the
  // tail's, so one entry more may fit here.
  EXPECT_GE(onwardKept, kept);
  EXPECT_LE(onwardKept, kept + 1);
  EXPECT_EQ(onward.header("Tarnwick-Logs-Omitted"), std::to_string(kEntries - onwardKept));

  // Written replies hold nothing: also on a connection kept open after one.
  int open = connectTo(port);
  sendAll(open, "GET " + logs + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kReadToken +
                    "\r\n\r\n");
  std::string pending;
  auto again = readReply(open, pending, 30s);
  EXPECT_EQ(again.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again.reply.substr(0, 200);
  EXPECT_FALSE(again.closed);
  EXPECT_TRUE(eventually([&] { return sampleOf(port, "tarnwick_reply_bytes_held") == 0; }));

  // Clients that never read: as many replies as the budget takes wait for
  // them, and every other one gets 503 at once.
  const std::size_t ceiling = sampleOf(port, "tarnwick_reply_bytes_limit");
  EXPECT_EQ(ceiling, 64u * 1024 * 1024);
  const std::size_t fit = ceiling / size;
  constexpr std::size_t kClients = 12;
  ASSERT_LT(fit, kClients);
  std::vector<int> stalled;
  for (std::size_t i = 0; i < kClients; ++i) {
    int fd = connectFrom(port, "127.0.0.1", 4096);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET " + logs + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kReadToken +
                    "\r\n\r\n");
    stalled.push_back(fd);
  }
  // A read under way holds the most a reply may take until it knows its
  // size: the last one accepted may still be reading when the others are
  // refused.
  std::size_t held = 0, refused = 0;
  EXPECT_TRUE(eventually([&] {
    auto samples = metricsOf(port);
    held = std::stoull(samples["tarnwick_reply_bytes_held"]);
    refused = std::stoull(samples["tarnwick_replies_refused_total"]);
    // The scrape before this one may still be counted for a moment after
    // its reply was read: less than a logs reply, far less than a megabyte.
    return refused == kClients - fit && held >= fit * size && held < fit * size + (1u << 20);
  })) << "held "
      << held << ", refused " << refused;
  const long heldKiB = rssKiB(server->process->pid());
  std::printf("RSS idle %ld KiB, with %zu replies of %zu bytes waiting: %ld KiB\n", idleKiB, fit,
              size, heldKiB);
  // Coarse: what is held, and what the reads left to the allocator.
  if (!kAddressSanitizer) {
    EXPECT_LT(heldKiB - idleKiB, 3 * 64 * 1024);
  }

  std::size_t ok = 0, busy = 0;
  for (int fd : stalled) {
    std::string rest;
    auto got = readReply(fd, rest, 10s);
    if (got.reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
      ++ok;
    } else {
      EXPECT_EQ(got.reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u)
          << got.reply.substr(0, 200);
      EXPECT_NE(got.reply.find("\r\nRetry-After: 1\r\n"), std::string::npos);
      EXPECT_TRUE(
          got.reply.ends_with("\r\n\r\nserver busy: replies waiting to be read hold all "
                              "the memory they may; try again shortly\n"))
          << got.reply;
      ++busy;
    }
  }
  EXPECT_EQ(ok, fit);
  EXPECT_EQ(busy, kClients - fit);
  // Dropped replies hold nothing either.
  for (int fd : stalled) ::close(fd);
  ::close(open);
  EXPECT_TRUE(eventually([&] { return sampleOf(port, "tarnwick_reply_bytes_held") == 0; }));
  EXPECT_FALSE(server->process->wait(0ms).has_value());
}

// Connections that keep coming and going while descriptors stay short: each
// one taken lets the loop fail again at once, and still no more than one
// report a second reaches the log.
TEST(HostileClients, AcceptErrorsStayRareWhileConnectionsComeAndGo) {
  auto server = startServer(kToken);
  // A request before the limit, for the sanitized build (as above).
  ASSERT_EQ(httpRequest(server->port, HttpRequest{}, 10s).status, 200);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(leaveFewDescriptors(server->process->pid()));

  // The oldest connection goes and a new one queues behind the others, so
  // that the server is always short of descriptors and always has one to take.
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) held.push_back(connectTo(server->port));
  while (std::chrono::steady_clock::now() - start < 4s) {
    ::close(held.front());
    held.erase(held.begin());
    held.push_back(connectTo(server->port));
    std::this_thread::sleep_for(20ms);
  }
  const std::string err = server->process->err();
  const std::size_t lines = acceptErrorLines(err);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(lines, 1u) << err;
  // One at the start, then at most one in each second since.
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 1) << err.substr(0, 2000);

  for (int fd : held) ::close(fd);
  EXPECT_EQ(httpRequest(server->port, HttpRequest{}, 10s).status, 200);
}

}  // namespace
}  // namespace tarnwick::testing
