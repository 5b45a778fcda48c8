// Helpers for end-to-end tests: a temporary directory, a free loopback port,
// the built tarnwick binary as a child process, and a raw HTTP/1.1 client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

// The resident set size of a process in KiB (VmRSS), or -1.
long rssKiB(pid_t pid);

// How many connected Unix stream sockets a process holds, as the kernel lists
// them: for the server, its bus connections (its other sockets are TCP, or
// datagrams to the journal and to systemd). -1 when it cannot be read.
int unixStreamConnections(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// The tarnwick binary run as a child with stdout and stderr sent to files.
class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;   // after the program name
    std::vector<std::string> runAs;  // a command in front of it, e.g. one that drops privileges
    std::vector<std::pair<std::string, std::string>> env;  // added or replaced
    std::vector<std::string> unsetEnv;
    bool waitListening = true;  // wait until the port accepts
    int port = 0;               // for waitListening
    bool oneStream = false;     // stderr into stdout's file too, as into one pipe
  };
  explicit ServerProcess(Options options);
  ~ServerProcess();  // SIGKILL if still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Exit status (or 128+signal), or nullopt when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string out() const;  // what it wrote to stdout so far
  std::string err() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Starts tarnwick on a free port with the given TOML (the listen line is added
// in front of it: listen = '127.0.0.1:PORT' in a [server] section with the token).
struct RunningServer {
  TempDir dir;
  int port = 0;
  std::string configPath;
  std::optional<ServerProcess> process;
};
std::unique_ptr<RunningServer> startServer(const std::string& token,
                                           const std::string& extraToml = "",
                                           ServerProcess::Options options = {});

struct HttpReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // the whole reply as received
  // First value of the header (case-insensitive), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> headerValues(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>>
      headers;  // Host and Connection: close are added unless given
  std::string body;
  bool head = false;  // a HEAD reply has no body to read
};

// Sends one request on a new connection and reads the reply to its end.
// Throws std::runtime_error when the connection fails.
HttpReply httpRequest(int port, const HttpRequest& request,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
HttpReply httpGet(int port, const std::string& target,
                  std::vector<std::pair<std::string, std::string>> headers = {});
// A POST without a body.
HttpReply httpPost(int port, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {});

// Parses one HTTP/1.1 reply from raw bytes (Content-Length or read-to-end bodies).
HttpReply parseReply(const std::string& raw, bool head = false);

// A connected socket to 127.0.0.1:port, or -1.
int connectTo(int port);

// The server's end of a loopback TCP connection whose client end is `fd`, as
// the kernel shows it (/proc/net/tcp): whether it is still established, and
// the bytes it has received and not yet read. nullopt once it is gone.
struct ServerEnd {
  bool established = false;
  std::size_t unread = 0;
};
std::optional<ServerEnd> serverEnd(int fd);
// Waits until the server has closed its end of the connection, or has read
// all that was sent on it; false when that did not happen within the limit.
bool awaitServerClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20));
bool awaitServerRead(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tarnwick::testing
