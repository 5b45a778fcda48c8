// The built binary on a loopback port, spoken to over real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <regex>
#include <thread>
#include <vector>

#include "support/box.hpp"  // eventually
#include "support/process.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Given to the suite's server at its start and used again in the Authorization headers, so both
// sides must keep using this one constant.
const std::string kToken = "s3cret-token";

// Starts one server process for the whole suite, shared by the TEST_F tests. Its output therefore
// grows from test to test, and a test that reads the log has to find its own lines first.
class ProgramTest : public ::testing::Test {
 protected:
  // release() hands the server over from its smart pointer to the static raw pointer, so from here
  // on TearDownTestSuite owns it and must delete it.
  static void SetUpTestSuite() { server_ = startServer(kToken).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port; }
  static RunningServer* server_;
};
RunningServer* ProgramTest::server_ = nullptr;

// Options for runs that are meant to end with an error instead of serving: the caller waits for
// the exit status, not for a server that is ready.
ServerProcess::Options noWait(const std::string& config) {
  ServerProcess::Options o;
  o.args = {config};
  o.waitListening = false;
  return o;
}

std::string pageOf(int port) {
  return httpGet(port, "/").body;
}

// Paths with no file behind them still answer 200 with the root page, even below /assets/, so the
// comparison is on the whole body and not just the status.
TEST_F(ProgramTest, EveryUnknownPathGetsThePage) {
  auto root = httpGet(port(), "/");
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(root.header("Content-Length"), std::to_string(root.body.size()));
  EXPECT_NE(root.body.find("<div id=\"root\"></div>"), std::string::npos);
  // The page must carry no validators and no caching rule. A header that is absent comes back
  // empty, which is what EXPECT_FALSE tests.
  EXPECT_FALSE(root.header("Last-Modified"));
  EXPECT_FALSE(root.header("ETag"));
  EXPECT_FALSE(root.header("Cache-Control"));
  for (const char* path :
       {"/login", "/services", "/a/b/c", "/assets/missing.js", "/login/", "/assets/"}) {
    SCOPED_TRACE(path);
    auto r = httpGet(port(), path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, root.body);
  }
}

TEST_F(ProgramTest, AssetsAreServedWithTheirTypes) {
  // The asset names have a changing part after "index-", so they are read from the page itself.
  // Capture group 1 holds the path alone, without the attribute around it, and serves as the
  // target of the requests below.
  std::string page = pageOf(port());
  std::smatch js, css;
  ASSERT_TRUE(std::regex_search(page, js, std::regex("src=\"(/assets/index-[^\"]+\\.js)\"")));
  ASSERT_TRUE(std::regex_search(page, css, std::regex("href=\"(/assets/index-[^\"]+\\.css)\"")));
  auto script = httpGet(port(), js[1]);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(script.body.empty());
  auto sheet = httpGet(port(), css[1]);
  EXPECT_EQ(sheet.status, 200);
  EXPECT_EQ(sheet.header("Content-Type"), "text/css; charset=utf-8");

  HttpRequest range;
  range.target = js[1];
  // Both ends of a byte range are inclusive: 0-9 is ten bytes, hence substr(0, 10) below. The
  // total after the slash is the size of the whole script.
  range.headers = {{"Range", "bytes=0-9"}};
  auto part = httpRequest(port(), range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, script.body.substr(0, 10));
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/" + std::to_string(script.body.size()));

  range.headers = {{"Range", "bytes=0-1,4-5"}};
  auto multi = httpRequest(port(), range);
  EXPECT_EQ(multi.status, 206);
  // rfind with position 0 can match only at the very start, so the result 0 means "starts with".
  // The boundary after the prefix is left open.
  EXPECT_EQ(multi.header("Content-Type").value_or("").rfind("multipart/byteranges; boundary=", 0),
            0u);

  // A range that begins past the end of the file cannot be met, so the answer is 416 and not a
  // shortened part. This relies on the script being smaller than that offset.
  range.headers = {{"Range", "bytes=99999999-"}};
  EXPECT_EQ(httpRequest(port(), range).status, 416);

  HttpRequest head;
  head.method = "HEAD";
  head.target = js[1];
  auto h = httpRequest(port(), head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), std::to_string(script.body.size()));
  // The body starts four bytes after the position found, past the blank line. The raw bytes are
  // checked because a HEAD reply announces a length but must send nothing after its headers.
  EXPECT_EQ(h.raw.substr(h.raw.find("\r\n\r\n") + 4), "");
}

// Two kinds of redirect meet here. The 301 replies use a location relative to the request, such as
// "./?x=1", while the 307 replies give an absolute path. A 307 makes the client repeat the same
// method, which matters for the POST cases.
TEST_F(ProgramTest, Redirects) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/assets", 301, "assets/"},
      {"GET", "/index.html", 301, "./"},
      {"GET", "/index.html?x=1", 301, "./?x=1"},
      {"GET", "/api", 307, "/api/"},
      {"POST", "/api", 307, "/api/"},
      {"GET", "/a/../login", 307, "/login"},
      {"POST", "/api//status", 307, "/api/status"},
      {"GET", "/./login?q=1", 307, "/login?q=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest r;
    r.method = c.method;
    r.target = c.target;
    auto reply = httpRequest(port(), r);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Location"), c.location);
  }
}

// HEAD must announce the length a GET of the same target is sent, whoever
// answers it: the multiplexer's redirects, the file handler, the router.
TEST_F(ProgramTest, HeadAnnouncesWhatGetSends) {
  struct Case {
    const char* target;
    const char* range;
  };
  // The cases without a range cover pages, redirects and the API's 404. Those with one cover a
  // single part, several parts, a start past the end and a range that cannot be parsed.
  const Case cases[] = {
      {"/", nullptr},           {"/login", nullptr},       {"/api", nullptr},
      {"/a/../login", nullptr}, {"/./login?q=1", nullptr}, {"/assets", nullptr},
      {"/index.html", nullptr}, {"/api/nothing", nullptr}, {"/", "bytes=0-9"},
      {"/", "bytes=0-1,4-5"},   {"/", "bytes=99999999-"},  {"/", "bytes=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.range ? std::string(" ") + c.range : ""));
    HttpRequest get;
    get.target = c.target;
    if (c.range) get.headers = {{"Range", c.range}};
    auto got = httpRequest(port(), get);
    // Copied from the GET, so target and range are the same and only the method can make the
    // replies differ.
    HttpRequest head = get;
    head.method = "HEAD";
    head.head = true;
    auto announced = httpRequest(port(), head);
    EXPECT_EQ(announced.raw.substr(announced.raw.find("\r\n\r\n") + 4), "");
    EXPECT_EQ(announced.status, got.status);
    // Compared with the bytes the GET really delivered, not with the length its header claimed.
    EXPECT_EQ(announced.header("Content-Length"), std::to_string(got.body.size()));
    // A multipart type names a boundary, which may differ between two replies, so that type is not
    // compared. Its status and length still are.
    if (got.header("Content-Type").value_or("").rfind("multipart/", 0) != 0) {
      EXPECT_EQ(announced.header("Content-Type"), got.header("Content-Type"));
    }
  }
}

// The verify route answers in JSON either way, whereas other API routes refuse a missing token
// with plain text. The order of checks shows too: an unknown path is 404 and a wrong method 405,
// both without a token.
TEST_F(ProgramTest, VerifyAndTokenCheck) {
  HttpRequest verify;
  verify.method = "POST";
  verify.target = "/api/auth/verify";
  verify.headers = {{"Authorization", "Bearer " + kToken}};
  auto ok = httpRequest(port(), verify);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");

  // The token is also accepted bare, without the "Bearer " scheme before it.
  verify.headers = {{"Authorization", kToken}};
  EXPECT_EQ(httpRequest(port(), verify).body, "{\"ok\":true}\n");

  // A wrong token, no header at all and a lower-case "bearer" are all refused: the scheme is
  // matched with its case.
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"Authorization", "Bearer wrong"}}, {}, {{"Authorization", "bearer " + kToken}}}) {
    verify.headers = headers;
    auto no = httpRequest(port(), verify);
    EXPECT_EQ(no.status, 401);
    EXPECT_EQ(no.header("Content-Type"), "application/json");
    EXPECT_EQ(no.body, "{\"ok\":false}\n");
  }

  auto status = httpGet(port(), "/api/status");
  EXPECT_EQ(status.status, 401);
  EXPECT_EQ(status.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(status.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(status.body, "unauthorized\n");

  auto missing = httpGet(port(), "/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  auto wrongMethod = httpGet(port(), "/api/auth/verify");
  EXPECT_EQ(wrongMethod.status, 405);
  // headerValues returns each occurrence, so this also checks that Allow is sent exactly once.
  EXPECT_EQ(wrongMethod.headerValues("Allow"), std::vector<std::string>{"POST"});
  EXPECT_EQ(wrongMethod.body, "");

  // The API routes do not let HEAD stand in for GET, unlike the file paths, so the reply is 405
  // naming GET.
  HttpRequest head;
  head.method = "HEAD";
  head.target = "/api/status";
  auto h = httpRequest(port(), head);
  EXPECT_EQ(h.status, 405);
  EXPECT_EQ(h.header("Allow"), "GET");
}

// Browsers send a preflight without the Authorization header, so it has to be answered ahead of
// the token check, or no page of another origin could call the API. The requested "authorization"
// comes back as "Authorization".
TEST_F(ProgramTest, PreflightIsAnsweredWithoutToken) {
  HttpRequest pre;
  pre.method = "OPTIONS";
  pre.target = "/api/status";
  pre.headers = {{"Origin", "http://example.test"},
                 {"Access-Control-Request-Method", "GET"},
                 {"Access-Control-Request-Headers", "authorization"}};
  auto r = httpRequest(port(), pre);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headerValues("Vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                      "Access-Control-Request-Headers"}));
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Authorization");
}

TEST_F(ProgramTest, OneLogLinePerApiRequestWithoutColour) {
  // Lines come out in the order their replies ended, up to 100 ms late: once
  // a marker request's line is the last one out, so is every line before it.
  httpGet(port(), "/api/nothing/marker");
  std::string before;
  ASSERT_TRUE(eventually([&] {
    before = server_->process->out();
    // Starting at size() - 2 steps over the final newline, so this finds the one that ends the
    // line before. In "a\nb\n" it finds index 1, and the search for the marker then covers only
    // "b". On empty output the subtraction wraps, but ends_with is false and the wait goes on.
    const auto last = before.rfind('\n', before.size() - 2);
    return before.ends_with("\n") && last != std::string::npos &&
           before.find("/api/nothing/marker ", last) != std::string::npos;
  })) << before;
  httpGet(port(), "/api/status");
  httpGet(port(), "/login");  // file requests are not logged
  std::string after;
  // The result is not asserted: if the line never comes, the added text stays empty or incomplete
  // and the match below fails.
  eventually([&] {
    after = server_->process->out();
    return after.size() > before.size() && after.ends_with("\n");
  });
  std::string added = after.substr(before.size());
  EXPECT_EQ(added.find('\x1b'), std::string::npos);
  // regex_match must cover all the added text, so a second line would fail it. The 13B is the body
  // "unauthorized\n", twelve letters and the newline.
  std::regex line(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \"GET http://127\\.0\\.0\\.1:\\d+/api/status "
      "HTTP/1\\.1\" "
      "from 127\\.0\\.0\\.1:\\d+ - 401 13B in [0-9.]+(ns|µs|ms|s)\n");
  EXPECT_TRUE(std::regex_match(added, line)) << added;
}

// An error in the configuration ends the process with status 1 and one dated line on stderr,
// leaving stdout empty: the listening line must not appear before the configuration has loaded.
TEST(ProgramLifecycle, ConfigErrorsEndWithStatusOne) {
  TempDir dir;
  std::string missing = dir.path() + "/none.toml";
  ServerProcess p(noWait(missing));
  ASSERT_EQ(p.wait(10s), 1);
  std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} load config " + missing + ": open " +
                  missing + ": no such file or directory\n");
  EXPECT_TRUE(std::regex_match(p.err(), line)) << p.err();
  EXPECT_EQ(p.out(), "");

  // This file exists and parses, so the failure comes from checking its contents, and the message
  // names the missing key after the path.
  std::string noToken = dir.write("t.toml", "[server]\nlisten = '127.0.0.1:1'\n");
  ServerProcess q(noWait(noToken));
  ASSERT_EQ(q.wait(10s), 1);
  EXPECT_NE(q.err().find(" load config " + noToken + ": server.token must be set in config\n"),
            std::string::npos);
}

// The first argument wins, even when it is empty, and further arguments are ignored. Without one
// the environment variable counts, but only if it is not empty, and then the fixed path. Each path
// is missing on purpose, so the error reveals which one was chosen.
TEST(ProgramLifecycle, ConfigPathRule) {
  TempDir dir;
  const std::string fromEnv = dir.path() + "/env.toml";
  const std::string fromArg = dir.path() + "/arg.toml";
  const std::string fallback = "/etc/tarnwick/tarnwick.toml";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;  // TARNWICK_CONFIG; nullopt: unset
    std::string path;                // the path the error names
  };
  const Case cases[] = {
      {{fromArg}, fromEnv, fromArg},
      {{fromArg, "ignored"}, std::nullopt, fromArg},
      {{""}, fromEnv, ""},
      {{}, fromEnv, fromEnv},
      {{}, std::string(""), fallback},
      {{}, std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    // If the fallback file exists, the server would load it instead of reporting it missing, so
    // the two fallback cases are skipped on such a machine.
    if (c.path == fallback && ::access(fallback.c_str(), F_OK) == 0)
      continue;  // a real one is there
    SCOPED_TRACE(c.path);
    ServerProcess::Options o;
    o.args = c.args;
    o.waitListening = false;
    // Unset and empty are separate cases. Unsetting it explicitly keeps a value from the
    // environment of the test run from deciding the path.
    if (c.env)
      o.env = {{"TARNWICK_CONFIG", *c.env}};
    else
      o.unsetEnv = {"TARNWICK_CONFIG"};
    ServerProcess p(o);
    ASSERT_EQ(p.wait(10s), 1);
    // With the empty argument the message reads "load config : open : no such file or directory",
    // so the search also proves that no other path took its place.
    EXPECT_NE(p.err().find(" load config " + c.path + ": open " + c.path +
                           ": no such file or directory\n"),
              std::string::npos)
        << p.err();
  }
}

// The test holds a port itself and points the server at it. sin_port stays 0, so the system picks
// a free port, and getsockname reads back which one. The socket must stay open until both runs
// below have ended.
TEST(ProgramLifecycle, AddressInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is stored in network byte order and has to be converted before it is written into the
  // configuration.
  int port = ntohs(addr.sin_port);
  TempDir dir;
  std::string cfg = dir.write(
      "t.toml", "[server]\nlisten = '127.0.0.1:" + std::to_string(port) + "'\ntoken = 'x'\n");
  ServerProcess p(noWait(cfg));
  ASSERT_EQ(p.wait(10s), 1);
  // The line announces the address before the bind is tried, so it appears even though listening
  // fails. Seeing it is therefore no proof that the server accepts connections.
  const std::string listening = "tarnwick listening on 127.0.0.1:" + std::to_string(port) + "\n";
  EXPECT_EQ(p.out(), listening);
  std::string err = p.err();
  EXPECT_NE(err.find(" listen: "), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("address already in use\n")) << err;

  // Both streams into one: the listening line comes before the error.
  auto both = noWait(cfg);
  // With two separate streams nothing tells which line was written first, so a second run is
  // needed to check the order.
  both.oneStream = true;
  ServerProcess q(both);
  ASSERT_EQ(q.wait(10s), 1);
  const std::string out = q.out();
  ASSERT_TRUE(out.starts_with(listening)) << out;
  EXPECT_TRUE(std::regex_match(out.substr(listening.size()),
                               std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "
                                          "listen: .*address already in use\n")))
      << out;
  ::close(fd);
}

TEST(ProgramLifecycle, SigtermWhileIdleExitsAtOnceSilently) {
  auto s = startServer("t");
  // A kept-alive connection that is idle does not hold the shutdown up.
  int fd = connectTo(s->port);
  std::string req = "GET /login HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  char buf[4096];
  // Waiting for reply bytes makes sure the server has taken up the connection and handled the
  // request before the signal is sent.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  auto started = std::chrono::steady_clock::now();
  s->process->signal(SIGTERM);
  ASSERT_EQ(s->process->wait(5s), 0);
  // Far below the ten seconds a busy connection may hold the shutdown, so an idle one wrongly
  // counted as busy would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(s->process->err(), "");
  EXPECT_EQ(s->process->out(), "tarnwick listening on 127.0.0.1:" + std::to_string(s->port) + "\n");
  ::close(fd);
}

// Request log lines are held for a moment before they are written: a stop
// right after the last reply still finds every line written, each whole.
TEST(ProgramLifecycle, SigtermWritesEveryRequestLineStillHeld) {
  auto s = startServer("t");
  constexpr int kRequests = 300;
  int fd = connectTo(s->port);
  ASSERT_GE(fd, 0);
  // All requests go out in one send on one connection, so the replies follow closely and many log
  // lines can still be held when the signal arrives.
  std::string pipelined;
  for (int i = 0; i < kRequests; ++i)
    pipelined += "GET /api/nothing/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into a failed assertion instead of a
  // SIGPIPE that would kill the test program.
  ASSERT_EQ(::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(pipelined.size()));
  std::string replies;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Scans all the text received so far each time, so a status line split over two reads is counted
  // once its second half is there.
  auto count = [&] {
    std::size_t n = 0;
    for (auto at = replies.find("HTTP/1.1 404 "); at != std::string::npos;
         at = replies.find("HTTP/1.1 404 ", at + 1))
      ++n;
    return n;
  };
  char buf[65536];
  while (count() < kRequests && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    replies.append(buf, static_cast<std::size_t>(n));
  }
  // All replies must be in before the signal: otherwise a missing line could belong to a request
  // that was never answered.
  ASSERT_EQ(count(), std::size_t{kRequests});
  s->process->signal(SIGTERM);
  ASSERT_EQ(s->process->wait(10s), 0);
  ::close(fd);

  std::string out = s->process->out();
  const std::string listening = "tarnwick listening on 127.0.0.1:" + std::to_string(s->port) + "\n";
  ASSERT_TRUE(out.starts_with(listening)) << out;
  // The 19B is the body "404 page not found\n", eighteen characters and the newline. The group
  // captures the request's number.
  std::regex line(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \"GET http://x/api/nothing/(\\d+) "
      "HTTP/1\\.1\" from 127\\.0\\.0\\.1:\\d+ - 404 19B in [0-9.]+(ns|µs|ms|s)");
  // One counter per request number. at() throws on a number outside 0 to 299 instead of writing
  // past the end.
  std::vector<int> seen(kRequests, 0);
  std::size_t lines = 0;
  std::size_t at = listening.size();
  // Walks the output line by line after the listening line. Each piece must match in full, so
  // lines mixed into each other fail, as does a last line without its newline.
  while (at < out.size()) {
    auto end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line cut short: " << out.substr(at);
    std::smatch m;
    const std::string l = out.substr(at, end - at);
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    ++seen.at(static_cast<std::size_t>(std::stoi(m[1])));
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, std::size_t{kRequests});
  // The total alone is not enough: one line lost and another written twice would still make 300.
  // Here each number must have been seen exactly once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kRequests);
}

// One reply read off a kept-alive connection; its status, or 0.
int readReply(int fd) {
  // Holds only this reply. Bytes of a following one would be dropped on return, so callers must
  // not send the next request before this one is answered.
  std::string raw;
  char buf[4096];
  for (;;) {
    auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::smatch m;
      const std::string head = raw.substr(0, end);
      // The reply is complete once the headers, the four bytes of the blank line and the announced
      // body are there: with a 19-byte body, at end + 23. The status is the three characters from
      // index 9, after "HTTP/1.1 ".
      if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)")) &&
          raw.size() >= end + 4 + std::stoul(m[1]))
        return std::stoi(raw.substr(9, 3));
    }
    // Waits up to 30 seconds for data, so a silent server gives 0 and not a test that hangs. A
    // closed connection gives 0 as well.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    raw.append(buf, static_cast<std::size_t>(n));
  }
}

// Requests one after another, each sent once the reply before it came, go
// in turn over kept-alive connections, which the server deals to its I/O
// threads in turn: their log lines still come out in the order the replies
// ended.
TEST(ProgramLifecycle, RequestLogLinesComeOutInTheOrderOfTheReplies) {
  auto s = startServer("t");
  constexpr int kConnections = 4, kRequests = 200;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    fds.push_back(connectTo(s->port));
    ASSERT_GE(fds.back(), 0);
  }
  for (int i = 0; i < kRequests; ++i) {
    const std::string req =
        "GET /api/nothing/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // Request 5 goes to connection 1, request 6 to connection 2, and so on, so neighbouring
    // requests never share a connection.
    const int fd = fds[static_cast<std::size_t>(i % kConnections)];
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // Reading the reply before the next send fixes the order in which the replies end, and that is
    // the order the log is held to.
    ASSERT_EQ(readReply(fd), 404) << i;
  }
  s->process->signal(SIGTERM);
  // Lines still held are written on the way out, so the output is read only after the process has
  // ended.
  ASSERT_EQ(s->process->wait(10s), 0);
  for (int fd : fds) ::close(fd);

  std::vector<int> order;
  const std::string out = s->process->out();
  std::regex numbered("\"GET http://x/api/nothing/(\\d+) HTTP/1\\.1\"");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), numbered);
       it != std::sregex_iterator(); ++it)
    order.push_back(std::stoi((*it)[1]));
  // The expected numbers are 0 to 199. Comparing whole vectors catches a lost, repeated or
  // misplaced line alike.
  std::vector<int> want(kRequests);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
}

// A busy connection holds the shutdown for ten seconds, after which the process gives up waiting.
// It still exits with status 0, and only the line on stderr tells that time ran out.
TEST(ProgramLifecycle, ShutdownGivesUpAfterTenSeconds) {
  auto s = startServer("t");
  // A request that has begun but not ended keeps its connection busy.
  int fd = connectTo(s->port);
  // The blank line that ends the headers is left out, so the server has to go on waiting for the
  // rest.
  std::string partial = "GET /login HTTP/1.1\r\nHost: x\r\n";
  ::send(fd, partial.data(), partial.size(), 0);
  // The signal must not overtake these bytes: a connection on which nothing has been read yet
  // would not count as busy.
  ASSERT_TRUE(awaitServerRead(fd));
  auto started = std::chrono::steady_clock::now();
  s->process->signal(SIGTERM);
  // Once it no longer accepts, the shutdown is under way.
  ASSERT_TRUE(eventually([&] {
    const int probe = connectTo(s->port);
    // A probe that got through is closed again, so it does not linger as another connection during
    // the shutdown.
    if (probe >= 0) ::close(probe);
    return probe < 0;
  }));
  // Sent only once the shutdown has begun. A second signal must neither cut the wait short nor
  // change the exit status.
  s->process->signal(SIGINT);  // changes nothing
  // Still running after 7 seconds, then gone within 5 more. The measured time below narrows this
  // to about ten seconds, with some slack on both sides for timers and a loaded machine.
  EXPECT_FALSE(s->process->wait(7s));
  ASSERT_EQ(s->process->wait(5s), 0);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 12s);
  std::regex line(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} shutdown: context deadline exceeded\n");
  EXPECT_TRUE(std::regex_match(s->process->err(), line)) << s->process->err();
  ::close(fd);
}

}  // namespace
}  // namespace tarnwick::testing
