/*
 * Runs the server binary as a child process and watches it from outside, through its exit status,
 * its output files, /proc and HTTP over loopback. startServer writes a configuration with a free
 * port and builds a ServerProcess, which forks and, if asked, waits until the port accepts
 * connections. httpRequest then opens a connection for each request and reads until the server
 * closes it or time runs out, and parseReply splits the bytes. The exit status can be collected
 * from the kernel once, so ServerProcess keeps it in status_.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TARNWICK_BINARY
#define TARNWICK_BINARY "tarnwick"
#endif

extern char** environ;

namespace tarnwick::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error code keeps remove_all from throwing, which in a destructor would end the test
  // program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// From "VmRSS:    1234 kB" it takes 1234: stol skips the blanks and stops before the unit. A
// process that is gone, or has no such line, gives -1.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The kernel's table lists the sockets of the whole network namespace, so the process's own are
// picked by the inodes its descriptors link to.
int unixStreamConnections(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code linkError;
    // For "socket:[12345]", 14 characters long, this takes 5 from position 8: "12345". A
    // descriptor closed since the listing gives a link error and is passed over.
    const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
    // "socket:[INODE]"
    if (!linkError && target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  }
  if (ec) return -1;
  // Num RefCount Protocol Flags Type St Inode [Path]: type 0001 is a stream,
  // state 03 connected.
  std::ifstream table(proc + "/net/unix");
  std::string line;
  if (!std::getline(table, line)) return -1;
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    if (type == "0001" && state == "03" && inodes.count(inode) > 0) ++n;
  }
  return n;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which it was. The port is not
// held after the close, so another socket can take it before the caller does.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<ServerEnd> serverEnd(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  // The server's end: its local port is the client's peer port and the other way round.
  const unsigned local = ntohs(peer.sin_port), remote = ntohs(self.sin_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
    unsigned l = 0, r = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    // The ports, the state and the queue sizes are hexadecimal. Fields with %* are skipped and not
    // counted, so a full match gives 5.
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %lx:%lx", &l, &r, &state, &tx, &rx) != 5)
      continue;
    // State 1 is an established connection; rx is what the kernel has received and the server not
    // yet read.
    if (l == local && r == remote) return ServerEnd{state == 1, rx};
  }
  return std::nullopt;
}

namespace {

bool awaitServerEnd(int fd, std::chrono::milliseconds limit,
                    const std::function<bool(const std::optional<ServerEnd>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so the condition is tried at least once even with a limit of 0.
    if (done(serverEnd(fd))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

bool awaitServerClosed(int fd, std::chrono::milliseconds limit) {
  // A row that is gone counts as closed, and so does any state other than established.
  return awaitServerEnd(fd, limit, [](const auto& end) { return !end || !end->established; });
}

bool awaitServerRead(int fd, std::chrono::milliseconds limit) {
  // An end that is gone will read nothing more, so the wait ends instead of running to its limit.
  return awaitServerEnd(fd, limit, [](const auto& end) { return !end || end->unread == 0; });
}

ServerProcess::ServerProcess(Options options) {
  std::string outPath = dir_.path() + "/stdout";
  std::string errPath = dir_.path() + "/stderr";
  // The words of runAs come before the binary and make it their argument. execve searches no PATH,
  // so the first word of all must be a path.
  std::vector<std::string> args = options.runAs;
  args.push_back(TARNWICK_BINARY);
  for (auto& a : options.args) args.push_back(a);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Split at the first '=', so that "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removed before the test's own values are set: a name in both unsetEnv and env ends up set.
  for (auto& u : options.unsetEnv) env.erase(u);
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  const bool oneStream = options.oneStream;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With oneStream both descriptors share one file offset, so the output interleaves in the
    // order written instead of overwriting itself. No stderr file is made then, and err() returns
    // "".
    int err = oneStream ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // If execve fails, the child leaves with 127, which wait() reports like an exit status of the
    // server. _exit runs none of the test program's exit handlers in the child.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (options.waitListening && options.port != 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // The probe is a real connection: the server sees it open and close without a request.
      int fd = connectTo(options.port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (wait(std::chrono::milliseconds(0))) return;  // it ended; the test looks at why
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("tarnwick did not start listening: " + err());
  }
}

ServerProcess::~ServerProcess() {
  // After wait() has reaped the child its pid may belong to another process, so it must not be
  // signalled. Otherwise the child is killed and reaped here, before the members, and with them
  // the output directory, are destroyed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void ServerProcess::signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> ServerProcess::wait(std::chrono::milliseconds timeout) {
  // A second waitpid for a reaped child would fail, so later calls get the status kept from the
  // first.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An end by SIGTERM (15) is told as 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ServerProcess::out() const {
  return readFile(dir_.path() + "/stdout");
}
std::string ServerProcess::err() const {
  return readFile(dir_.path() + "/stderr");
}

std::unique_ptr<RunningServer> startServer(const std::string& token, const std::string& extraToml,
                                           ServerProcess::Options options) {
  auto s = std::make_unique<RunningServer>();
  // A port found free may be taken before the server binds it, by any socket
  // of a test running beside this one (clients take ports of the same range):
  // such a start is made again on another port.
  for (int attempt = 1;; ++attempt) {
    s->port = freePort();
    std::string toml = "[server]\nlisten = '127.0.0.1:" + std::to_string(s->port) + "'\ntoken = '" +
                       token + "'\n\n" + extraToml;
    s->configPath = s->dir.write("tarnwick.toml", toml);
    // Copied for each attempt, since the copy is changed and moved away while a retry needs the
    // options as given.
    ServerProcess::Options o = options;
    o.args.insert(o.args.begin(), s->configPath);
    o.port = s->port;
    s->process.emplace(std::move(o));
    // Attempts 1 to 4 may be repeated, and just for a server that has ended with this message. The
    // fifth is returned as it is, so the caller may get a server that has already ended.
    if (attempt < 5 && s->process->wait(std::chrono::milliseconds(0)) &&
        s->process->err().find("address already in use") != std::string::npos) {
      s->process.reset();
      continue;
    }
    return s;
  }
}

std::optional<std::string> HttpReply::header(const std::string& name) const {
  // Header names compare without regard to case. The first match wins here; headerValues returns
  // all of them in the order received.
  for (auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

std::vector<std::string> HttpReply::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  return out;
}

HttpReply parseReply(const std::string& raw, bool head) {
  HttpReply r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  // Also the outcome when the time ran out before the headers were complete.
  if (end == std::string::npos) throw std::runtime_error("incomplete reply: " + raw);
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // HTTP/1.1 200 OK
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  // In "HTTP/1.1 200 OK" the blanks are at 8 and 12, so 3 characters from 9 give "200". Without a
  // reason phrase sp2 is npos, and substr cuts the overlong length at the end of the line.
  r.status = std::stoi(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  std::string rest = raw.substr(end + 4);
  // A reply to HEAD may state the Content-Length of a body that is not sent.
  if (head) return r;
  if (auto cl = r.header("Content-Length")) {
    // If fewer bytes came than stated, substr gives those there are; bytes beyond the length stay
    // in raw alone.
    r.body = rest.substr(0, std::stoul(*cl));
  } else {
    // Without a length the body is everything received, with no chunked framing taken off.
    r.body = rest;
  }
  return r;
}

HttpReply httpRequest(int port, const HttpRequest& request, std::chrono::milliseconds timeout) {
  int fd = connectTo(port);
  if (fd < 0) throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  std::string wire = request.method + " " + request.target + " HTTP/1.1\r\n";
  bool hasHost = false, hasConn = false;
  for (auto& [k, v] : request.headers) {
    if (strcasecmp(k.c_str(), "Host") == 0) hasHost = true;
    if (strcasecmp(k.c_str(), "Connection") == 0) hasConn = true;
    wire += k + ": " + v + "\r\n";
  }
  if (!hasHost) wire += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Makes the server's close end the read loop below. With a caller's own keep-alive the loop
  // lasts until the timeout if the server holds the connection open.
  if (!hasConn) wire += "Connection: close\r\n";
  if (!request.body.empty())
    wire += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  wire += "\r\n" + request.body;
  ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The timeout covers the whole reply: each poll gets what is left of it, so a slow trickle of
    // bytes cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close (0) and an error such as a reset both end the reading; what came before is still
    // parsed.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parseReply(raw, request.head || request.method == "HEAD");
}

HttpReply httpGet(int port, const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.target = target;
  r.headers = std::move(headers);
  return httpRequest(port, r);
}

// Sends no body, and so no Content-Length header unless the caller gives one.
HttpReply httpPost(int port, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequest r;
  r.method = "POST";
  r.target = target;
  r.headers = std::move(headers);
  return httpRequest(port, r);
}

}  // namespace tarnwick::testing
