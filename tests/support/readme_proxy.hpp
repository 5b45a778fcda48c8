// The README's reverse-proxy snippet ("From another machine") run as written
// by nginx in front of a server on a loopback port, with a certificate made
// for it; only the addresses and files of this machine change.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/process.hpp"

namespace tarnwick::testing {

// The indented `server { ... }` block under "From another machine", without
// its indentation; empty when the README has none.
std::string readmeProxySnippet();

class ReadmeProxy {
 public:
  // The name in the certificate, which also holds 127.0.0.1.
  static constexpr const char* kHost = "tarnwick.example.org";

  // Starts nginx in front of 127.0.0.1:backendPort; ok() says whether it
  // answers over TLS.
  explicit ReadmeProxy(int backendPort);
  ~ReadmeProxy();
  ReadmeProxy(const ReadmeProxy&) = delete;
  ReadmeProxy& operator=(const ReadmeProxy&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }                     // TLS, on 127.0.0.1
  std::string certificate() const;                       // what clients trust
  const std::string& config() const { return config_; }  // nginx.conf as run
  std::string errorLog() const;
  // What curl prints for https://kHost:port followed by `pathAndOptions`
  // (a path, then curl's options), the certificate trusted and kHost
  // resolved to the proxy.
  std::string curl(const std::string& pathAndOptions) const;
  void stop();

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
  std::string config_;
  bool ok_ = false;
};

}  // namespace tarnwick::testing
