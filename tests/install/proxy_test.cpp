// The README's reverse-proxy snippet, run as written by nginx in front of the
// built binary, with a certificate made for the test.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/process.hpp"

#ifndef TARNWICK_SOURCE_DIR
#define TARNWICK_SOURCE_DIR "."
#endif

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// The indented `server { ... }` block under "From another machine".
std::string readmeSnippet() {
  std::string readme = readFile(std::string(TARNWICK_SOURCE_DIR) + "/README.md");
  auto section = readme.find("### From another machine");
  if (section == std::string::npos) return "";
  auto begin = readme.find("\n    server {\n", section);
  auto end = readme.find("\n    }\n", begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  std::string block = readme.substr(begin + 1, end + 6 - begin);
  return std::regex_replace(block, std::regex("(^|\n)    "), "$1");
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ReverseProxy, ReadmeSnippetServesTheApiAndPageOverTls) {
  std::string snippet = readmeSnippet();
  ASSERT_NE(snippet.find("proxy_pass http://127.0.0.1:8080;"), std::string::npos) << snippet;

  auto server = startServer("a-token-behind-the-proxy");
  TempDir dir;
  const int tlsPort = freePort();
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=tarnwick.example.org "
                         "-addext subjectAltName=DNS:tarnwick.example.org -days 1 "
                         "-keyout " +
                         dir.path() + "/key.pem -out " + dir.path() + "/cert.pem 2>/dev/null")
                            .c_str()),
            0);
  // Only the addresses and files of this machine change.
  snippet = std::regex_replace(snippet, std::regex("listen 443 ssl;"),
                               "listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;");
  snippet = std::regex_replace(snippet, std::regex("/etc/ssl/certs/tarnwick.pem"),
                               dir.path() + "/cert.pem");
  snippet = std::regex_replace(snippet, std::regex("/etc/ssl/private/tarnwick.key"),
                               dir.path() + "/key.pem");
  snippet = std::regex_replace(snippet, std::regex("127\\.0\\.0\\.1:8080"),
                               "127.0.0.1:" + std::to_string(server->port));
  ASSERT_EQ(::mkdir((dir.path() + "/tmp").c_str(), 0755), 0);
  const std::string conf = dir.write(
      "nginx.conf",
      "daemon off;\npid " + dir.path() + "/nginx.pid;\nerror_log " + dir.path() +
          "/error.log;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " +
          dir.path() + "/tmp;\n  proxy_temp_path " + dir.path() + "/tmp;\n" + snippet + "}\n");
  pid_t nginx = ::fork();
  ASSERT_GE(nginx, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{nginx};
  if (nginx == 0) {
    // Not on the test's output: a reader of it would wait for nginx too.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("nginx", "nginx", "-p", dir.path().c_str(), "-e", (dir.path() + "/error.log").c_str(),
             "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string curl =
      "curl -s --max-time 10 --cacert " + dir.path() +
      "/cert.pem --resolve tarnwick.example.org:" + std::to_string(tlsPort) +
      ":127.0.0.1 -o /dev/null -w '%{http_code}' https://tarnwick.example.org:" +
      std::to_string(tlsPort);
  std::string first;
  for (int i = 0; i < 100 && (first = run(curl + "/")) == "000"; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(first, "200") << readFile(dir.path() + "/error.log") << readFile(conf);
  EXPECT_EQ(
      run(curl + "/api/auth/verify -X POST -H 'Authorization: Bearer a-token-behind-the-proxy'"),
      "200");
  EXPECT_EQ(run(curl + "/api/auth/verify -X POST -H 'Authorization: Bearer wrong'"), "401");
  // The page's protection headers reach the browser unchanged.
  std::string headers =
      run(std::regex_replace(curl, std::regex("-o /dev/null -w '%\\{http_code\\}'"),
                             "-D - -o /dev/null") +
          "/");
  for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(headers.find("\ncontent-security-policy: "), std::string::npos) << headers;
}

}  // namespace
}  // namespace tarnwick::testing
