/*
 * Starts child processes, and builds on that a private dbus-daemon with a scripted peer. Both
 * children report that they are ready by a line on their stdout pipe, and the call that starts
 * them blocks until it comes or the pipe ends. The peer's pipe stays open after that:
 * awaitPeerSaid gathers its later lines in heard_ and uses them up in order, until stopPeer drops
 * pipe and text together.
 */
#include "support/private_bus.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#ifndef TARNWICK_SOURCE_DIR
#define TARNWICK_SOURCE_DIR "."
#endif

extern char** environ;

namespace tarnwick::testing {

namespace {

// Spawns argv with stdout on a pipe (when outFd is given) and stdin from /dev/null.
pid_t spawn(const std::vector<std::string>& argv, int* outFd, bool quiet = false) {
  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy that adddup2 makes as
  // its stdout.
  if (outFd && pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd) posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (outFd) {
    // With the parent's own write end open, a read would never see the end of the pipe when the
    // child dies.
    close(pipefd[1]);
    *outFd = pipefd[0];
  }
  if (r != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// One line from fd (blocking), without its line feed.
std::string readLine(int fd) {
  // Read byte by byte so that nothing after the line feed is taken: what the peer says next stays
  // in the pipe for awaitPeerSaid.
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Asks with SIGTERM, looks 200 times at 10 ms steps (about 2 s), then kills. The pid becomes -1
// once reaped, which makes a second call do nothing; kill must not get that -1, as it would signal
// every process it may.
void stopProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

int run(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, nullptr);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is told as shells do: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int openFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (auto* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied, since setenv below may invalidate the pointer. An unset variable leaves old_ empty,
  // which differs from one set to "".
  if (const char* old = std::getenv(name)) old_ = old;
  setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

PrivateBus::PrivateBus() {
  char tmpl[] = "/tmp/tarnwick-bus-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  address_ = "unix:path=" + dir_ + "/bus";
  std::ofstream(dir_ + "/bus.conf") << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>)" << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
  int out = -1;
  daemon_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--print-address=1",
                   "--config-file=" + dir_ + "/bus.conf"},
                  &out, true);
  std::string printed = readLine(out);  // printed once it listens
  close(out);
  if (printed.empty()) throw std::runtime_error("dbus-daemon did not start");
}

PrivateBus::~PrivateBus() {
  // The peer goes before the bus it is connected to, and the files before the directory, as rmdir
  // takes an empty one.
  stopPeer();
  stopProcess(daemon_);
  std::remove((dir_ + "/bus.conf").c_str());
  std::remove((dir_ + "/bus").c_str());
  rmdir(dir_.c_str());
}

void PrivateBus::startPeer(const std::string& mode) {
  stopPeer();
  int out = -1;
  peer_ = spawn({"/usr/bin/python3", std::string(TARNWICK_SOURCE_DIR) + "/tests/dbus/fake_peer.py",
                 address_, mode},
                &out);
  std::string line = readLine(out);
  // On this failure peer_ stays set, so the next stopPeer or the destructor ends the process.
  if (line != "ready") {
    close(out);
    throw std::runtime_error("stand-in peer did not start: " + line);
  }
  peerOut_ = out;
}

bool PrivateBus::awaitPeerSaid(const std::string& line, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Uses up whole lines and keeps an unfinished one for the next read: waiting for "b" with
    // "a\nb\nc" heard drops "a" and "b", returns true and leaves "c".
    for (auto end = heard_.find('\n'); end != std::string::npos; end = heard_.find('\n')) {
      const bool said = heard_.compare(0, end, line) == 0 && end == line.size();
      heard_.erase(0, end + 1);
      if (said) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{peerOut_, POLLIN, 0};
    // Text already heard was searched first, so even a limit of 0 finds it. The check of the time
    // left also keeps a negative timeout from poll, which would wait forever.
    if (peerOut_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char buf[4096];
    const ssize_t n = read(peerOut_, buf, sizeof buf);
    if (n <= 0) return false;
    heard_.append(buf, static_cast<std::size_t>(n));
  }
}

void PrivateBus::stopPeer() {
  stopProcess(peer_);
  if (peerOut_ >= 0) close(peerOut_);
  peerOut_ = -1;
  heard_.clear();
}

void PrivateBus::stopDaemon() {
  stopProcess(daemon_);
}

}  // namespace tarnwick::testing
