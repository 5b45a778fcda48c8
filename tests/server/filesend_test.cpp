// Large embedded files go to the socket from the program's own file: every
// reply is the same, byte for byte, as when they are copied from memory, for
// every shape of request, and a slow, stalled or vanishing reader is dealt
// with as for any other reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/exefile.hpp"
#include "server/files.hpp"
#include "server/server.hpp"
#include "support/process.hpp"

namespace tarnwick::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::connectTo;

// The dashboard's script: the largest embedded file, the one these replies are for.
const web::EmbeddedFile& script() {
  static const web::EmbeddedFile* found = [] {
    const web::EmbeddedFile* best = nullptr;
    for (const auto& f : web::embeddedFiles())
      if (f.path.ends_with(".js") && (!best || f.data.size() > best->data.size())) best = &f;
    return best;
  }();
  return *found;
}

std::string scriptPath() {
  return std::string(script().path.substr(std::string_view("web/dist").size()));
}

TEST(ExeFile, FindsTheEmbeddedFilesInTheProgramsFile) {
  const auto exe = ExeFile::open();
  ASSERT_TRUE(exe.ok()) << exe.error().text();
  for (const auto& f : web::embeddedFiles())
    for (std::string_view bytes : {f.data, f.gzip, f.brotli, f.data.substr(f.data.size() / 3)}) {
      if (bytes.empty()) continue;
      SCOPED_TRACE(std::string(f.path) + ", " + std::to_string(bytes.size()) + " bytes");
      auto offset = exe->offsetOf(bytes);
      ASSERT_TRUE(offset.has_value());
      std::string onDisk(bytes.size(), '\0');
      ASSERT_EQ(::pread(exe->fd(), onDisk.data(), onDisk.size(), *offset), ssize_t(onDisk.size()));
      EXPECT_TRUE(onDisk == bytes);
    }
}

// sendfile hands the socket the file's pages: bytes that start part-way into
// a page reach the peer in more, smaller pieces, which cost it more to receive.
TEST(ExeFile, LargeEmbeddedFilesStartOnAPageOfTheProgramsFile) {
  const auto exe = ExeFile::open();
  ASSERT_TRUE(exe.ok()) << exe.error().text();
  ServerOptions defaults;
  int large = 0;
  for (const auto& f : web::embeddedFiles())
    for (std::string_view bytes : {f.data, f.gzip, f.brotli}) {
      if (bytes.size() < defaults.fileSendFrom) continue;
      SCOPED_TRACE(std::string(f.path) + ", " + std::to_string(bytes.size()) + " bytes");
      auto offset = exe->offsetOf(bytes);
      ASSERT_TRUE(offset.has_value());
      EXPECT_EQ(*offset % 4096, 0);
      ++large;
    }
  EXPECT_GT(large, 0);
}

char writable[64] = "bytes that the program may change";

TEST(ExeFile, BytesNotInAReadOnlySegmentAreNotFound) {
  const auto exe = ExeFile::open();
  ASSERT_TRUE(exe.ok()) << exe.error().text();
  const std::string onHeap(100000, 'h');
  const char onStack[] = "on the stack";
  EXPECT_FALSE(exe->offsetOf(onHeap));
  EXPECT_FALSE(exe->offsetOf(onStack));
  EXPECT_FALSE(exe->offsetOf(writable));
  EXPECT_FALSE(exe->offsetOf(script().data.substr(0, 0)));
  // Read-only bytes running on past their segment's end into the unmapped.
  const auto& data = script().data;
  EXPECT_FALSE(exe->offsetOf(std::string_view(data.data(), std::size_t(1) << 40)));
}

// How many bytes the process has read from files (sendfile counts what it
// sends; reads and writes of sockets by recv and send do not).
std::uint64_t bytesReadFromFiles() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Reads until the peer closes, `want` bytes arrived, or the time is up;
// `pause` between reads of at most `chunk` bytes makes a slow reader.
std::pair<std::string, bool> readFrom(int fd, std::chrono::milliseconds limit,
                                      std::size_t want = SIZE_MAX, std::size_t chunk = 65536,
                                      std::chrono::milliseconds pause = 0ms) {
  std::string out;
  std::vector<char> buf(chunk);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return {out, true};
    out.append(buf.data(), std::size_t(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return {out, false};
}

void sendAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// The Date and the multipart boundary are the only bytes that may differ
// between two replies to the same request.
std::string comparable(std::string reply) {
  static const std::regex date("\r\nDate: [^\r]*"), boundary("[0-9a-f]{30,}");
  return std::regex_replace(std::regex_replace(reply, date, "\r\nDate: D"), boundary, "B");
}

// Two servers of the embedded dashboard on one I/O thread each: one sends
// every lent body from the program's file, the other copies every body.
class FileSend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sub = FileTree::embedded().sub("web/dist");
    ASSERT_TRUE(sub.ok());
    tree_ = sub.value();
  }
  void start(ServerOptions options = {}) {
    http::Handler handler = [this](http::Request& req,
                                   http::Response& resp) -> asio::awaitable<void> {
      serveDashboard(tree_, req, req.path, resp);
      co_return;
    };
    ServerOptions copying = options;
    options.fileSendFrom = 0;
    copying.fileSendFrom = SIZE_MAX;
    fromFile_ = std::make_unique<HttpServer>(ioc_, handler, options);
    copied_ = std::make_unique<HttpServer>(ioc_, handler, copying);
    for (auto* s : {fromFile_.get(), copied_.get()}) {
      ASSERT_TRUE(s->listen("127.0.0.1:0").ok());
      s->start();
    }
    io_ = std::thread([this] { runIoThread(ioc_); });
  }
  void TearDown() override {
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  // Everything one connection gets for `wire`, sent in one piece; the
  // connection closes after the last request.
  static std::string exchange(int port, const std::string& wire) {
    int fd = connectTo(port);
    sendAll(fd, wire);
    auto [got, closed] = readFrom(fd, 10s);
    EXPECT_TRUE(closed);
    ::close(fd);
    return got;
  }

  FileTree tree_;
  asio::io_context ioc_;
  std::unique_ptr<HttpServer> fromFile_, copied_;
  std::thread io_;
};

TEST_F(FileSend, EveryReplyIsTheSameAsWhenCopied) {
  start();
  const std::string path = scriptPath();
  const std::string tag(script().etag);
  auto get = [&](std::string method, std::string headers) {
    return method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + headers;
  };
  const std::vector<std::string> requests = {
      get("GET", ""),
      get("HEAD", ""),
      get("GET", "Accept-Encoding: gzip\r\n"),
      get("GET", "Accept-Encoding: br, gzip\r\n"),
      get("HEAD", "Accept-Encoding: br\r\n"),
      get("GET", "Range: bytes=1000-\r\n"),
      get("GET", "Range: bytes=-70000\r\n"),
      get("GET", "Range: bytes=0-0\r\n"),
      get("GET", "Accept-Encoding: gzip\r\nRange: bytes=5-200000\r\n"),
      get("GET", "Range: bytes=0-99,100000-\r\n"),
      get("GET", "Range: bytes=99999999-\r\n"),
      get("GET", "If-None-Match: " + tag + "\r\n"),
      get("GET", "If-Match: \"other\"\r\n"),
      get("GET", "If-Range: \"other\"\r\nRange: bytes=0-10\r\n"),
      "GET " + path + " HTTP/1.0\r\n",
      "GET /index.html HTTP/1.1\r\nHost: x\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n",
  };
  const std::uint64_t readBefore = bytesReadFromFiles();
  for (const auto& r : requests) {
    SCOPED_TRACE(r);
    const std::string wire =
        r + (r.find("HTTP/1.0") == std::string::npos ? "Connection: close\r\n\r\n" : "\r\n");
    const std::string sent = exchange(fromFile_->port(), wire);
    const std::string copy = exchange(copied_->port(), wire);
    EXPECT_GT(sent.size(), 0u);
    EXPECT_EQ(sent.size(), copy.size());
    EXPECT_TRUE(comparable(sent) == comparable(copy)) << sent.substr(0, 400);
  }
  // The whole script, at least, went from the file rather than from memory.
  EXPECT_GE(bytesReadFromFiles() - readBefore, script().data.size());

  // And its bytes are the file's own.
  const std::string whole = exchange(fromFile_->port(), requests[0] + "Connection: close\r\n\r\n");
  const auto bodyAt = whole.find("\r\n\r\n") + 4;
  EXPECT_TRUE(std::string_view(whole).substr(bodyAt) == script().data);
}

// Requests sent together get their replies in order, the ones after a reply
// sent from the file included.
TEST_F(FileSend, PipelinedRequestsAfterAReplyFromTheFile) {
  start();
  const std::string path = scriptPath();
  std::string wire;
  for (const char* extra : {"", "Accept-Encoding: br\r\n", "", "Range: bytes=10-99999\r\n"}) {
    wire += "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
    wire += "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  wire += "HEAD " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string sent = exchange(fromFile_->port(), wire);
  const std::string copy = exchange(copied_->port(), wire);
  EXPECT_EQ(sent.size(), copy.size());
  EXPECT_TRUE(comparable(sent) == comparable(copy));
  std::size_t replies = 0;
  for (std::size_t at = 0; (at = sent.find("HTTP/1.1 ", at)) != std::string::npos; ++at)
    replies += sent.compare(at, 12, "HTTP/1.1 200") == 0 ||
               sent.compare(at, 12, "HTTP/1.1 301") == 0 ||
               sent.compare(at, 12, "HTTP/1.1 206") == 0;
  EXPECT_GE(replies, 9u);
}

// A reader that takes its time gets every byte: the server waits for the
// socket to take more instead of giving up or blocking its thread.
TEST_F(FileSend, ASlowReaderGetsEveryByte) {
  start();
  int slow = connectTo(fromFile_->port());
  sendAll(slow, "GET " + scriptPath() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Once the reply has begun, the same thread serves others meanwhile.
  pollfd begun{slow, POLLIN, 0};
  ASSERT_EQ(::poll(&begun, 1, 20000), 1);
  EXPECT_EQ(testing::httpGet(fromFile_->port(), "/index.html").status, 301);
  auto [got, closed] = readFrom(slow, 20s, SIZE_MAX, 4096, 1ms);
  EXPECT_TRUE(closed);
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(std::string_view(got).substr(got.find("\r\n\r\n") + 4) == script().data);
  ::close(slow);
}

// A reader that stops reading is cut off at the write limit, and one that
// goes away mid-body ends only its own connection.
TEST_F(FileSend, AStalledOrVanishedReaderEndsOnlyItsConnection) {
  ServerOptions o;
  o.writeTimeout = 300ms;
  start(o);
  const std::string request = "GET " + scriptPath() + " HTTP/1.1\r\nHost: x\r\n\r\n";

  // Far more than the socket buffers of both ends hold.
  std::string many;
  for (int i = 0; i < 64; ++i) many += request;
  int stalled = connectTo(fromFile_->port());
  sendAll(stalled, many);
  // Not a byte read meanwhile: the server ends the connection on its own.
  ASSERT_TRUE(testing::awaitServerClosed(stalled));
  auto [cut, closed] = readFrom(stalled, 5s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(cut.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_LT(cut.size(), 64 * script().data.size());
  ::close(stalled);

  for (int i = 0; i < 20; ++i) {
    int gone = connectTo(fromFile_->port());
    sendAll(gone, request + request);
    readFrom(gone, 2s, 1000 + 5000 * std::size_t(i));
    const linger reset{1, 0};  // unread bytes and a reset, not an orderly close
    ::setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(gone);
  }
  auto after = testing::httpGet(fromFile_->port(), scriptPath());
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body == script().data);
}

// Started by the dynamic loader, the program's /proc/self/exe is the loader:
// the server says it copies from memory, and the script is still the script.
TEST(FileSendProgram, StartedThroughTheLoaderTheServerCopiesFromMemory) {
  const char* loader = "/lib64/ld-linux-x86-64.so.2";
  if (::access(loader, X_OK) != 0) GTEST_SKIP() << "no " << loader;
  testing::ServerProcess::Options o;
  o.runAs = {loader};
  auto s = testing::startServer("t", "", o);
  auto reply = testing::httpGet(s->port, scriptPath());
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == script().data);
  EXPECT_NE(s->process->err().find("http: embedded files are sent from memory: /proc/self/exe is "
                                   "not the file the program was loaded from\n"),
            std::string::npos)
      << s->process->err();
}

}  // namespace
}  // namespace tarnwick::server
