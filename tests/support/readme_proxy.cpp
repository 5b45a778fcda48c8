/*
 * Runs the nginx configuration printed in the README as a real child process, so that tests fail
 * when the documented text stops working. The constructor makes a certificate, cuts the snippet
 * out of the README, swaps in local ports and paths, forks nginx and polls it through curl. Its
 * early returns leave ok() false. Certificate, configuration, log and pid file share one temporary
 * directory, which outlives nginx because the destructor stops the child first.
 */
#include "support/readme_proxy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#ifndef TARNWICK_SOURCE_DIR
#define TARNWICK_SOURCE_DIR "."
#endif

namespace tarnwick::testing {

namespace {

// Returns what the command wrote to stdout. The exit status is dropped, and a failed popen gives
// an empty string, so callers judge by the text alone.
std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

std::string readmeProxySnippet() {
  std::string readme = readFile(std::string(TARNWICK_SOURCE_DIR) + "/README.md");
  auto section = readme.find("### From another machine");
  if (section == std::string::npos) return "";
  auto begin = readme.find("\n    server {\n", section);
  // The search matches a brace indented by exactly four spaces, so the closing braces of nested
  // blocks, indented deeper, do not end the block early.
  auto end = readme.find("\n    }\n", begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  // Drops the newline before "server" but keeps the one after the closing brace: with begin 100
  // and end 300 it takes 206 characters from 101, up to and including 306.
  std::string block = readme.substr(begin + 1, end + 6 - begin);
  // Strips one level of four spaces per line and puts back the newline it matched; deeper nesting
  // keeps the rest of its indentation.
  return std::regex_replace(block, std::regex("(^|\n)    "), "$1");
}

ReadmeProxy::ReadmeProxy(int backendPort) : port_(freePort()) {
  const std::string dir = dir_.path();
  if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + std::string(kHost) +
                   " -addext subjectAltName=DNS:" + kHost + ",IP:127.0.0.1 -days 1 -keyout " + dir +
                   "/key.pem -out " + dir + "/cert.pem 2>/dev/null")
                      .c_str()) != 0)
    return;
  std::string snippet = readmeProxySnippet();
  snippet = std::regex_replace(snippet, std::regex("listen 443 ssl;"),
                               "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
  snippet =
      std::regex_replace(snippet, std::regex("/etc/ssl/certs/tarnwick.pem"), dir + "/cert.pem");
  snippet =
      std::regex_replace(snippet, std::regex("/etc/ssl/private/tarnwick.key"), dir + "/key.pem");
  snippet = std::regex_replace(snippet, std::regex("127\\.0\\.0\\.1:8080"),
                               "127.0.0.1:" + std::to_string(backendPort));
  if (::mkdir((dir + "/tmp").c_str(), 0755) != 0) return;
  // With "daemon off" the forked pid stays nginx's own, which stop() relies on to signal and reap
  // it.
  config_ = "daemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
            "/error.log;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " + dir +
            "/tmp;\n  proxy_temp_path " + dir + "/tmp;\n" + snippet + "}\n";
  const std::string conf = dir_.write("nginx.conf", config_);
  pid_ = ::fork();
  if (pid_ < 0) return;
  if (pid_ == 0) {
    // Not on the test's output: a reader of it would wait for nginx too.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("nginx", "nginx", "-p", dir.c_str(), "-e", (dir + "/error.log").c_str(), "-c",
             conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Curl prints 000 while no HTTP reply arrives, so an error status from nginx also counts as up.
  // The pauses add up to at most 5 s (100 times 50 ms), plus curl's own time.
  for (int i = 0; i < 100 && !ok_; ++i) {
    ok_ = curl("/ -o /dev/null -w '%{http_code}'") != "000";
    if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ReadmeProxy::~ReadmeProxy() {
  stop();
}

void ReadmeProxy::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop(), and covers a
  // constructor that returned before the fork.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ReadmeProxy::certificate() const {
  return dir_.path() + "/cert.pem";
}

std::string ReadmeProxy::errorLog() const {
  return readFile(dir_.path() + "/error.log");
}

// The argument reaches the shell unquoted, so callers quote curl options themselves, as the
// constructor does for its -w format.
std::string ReadmeProxy::curl(const std::string& pathAndOptions) const {
  const std::string port = std::to_string(port_);
  return output("curl -s --max-time 10 --cacert " + certificate() + " --resolve " + kHost + ":" +
                port + ":127.0.0.1 https://" + kHost + ":" + port + pathAndOptions);
}

}  // namespace tarnwick::testing
