/*
 * Writes a polkit rule from the configuration's allow-lists and can install it as a file.
 * polkitRules() only builds text, in a fixed order, so the same lists and source path give the
 * same bytes. writeFileAtomically() relies on that to leave an unchanged file alone, and otherwise
 * replaces it through a temporary file and a rename. installPolkitRules() wraps the write: it
 * first subscribes to polkit's Changed signal, then writes, and waits for the signal only if the
 * file was replaced.
 */
#include "cli/polkit_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>

#include "util/errno.hpp"

namespace tarnwick::cli {

namespace {

constexpr const char* kPolkitBusName = "org.freedesktop.PolicyKit1";

// systemd's unit names and Debian's package names are printable ASCII, so a
// name with any other byte can never match what polkit is asked about: it is
// left out rather than escaped into something that might.
bool printableAscii(std::string_view s) {
  // An empty name is refused as well, since it could match no unit or package.
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

// Escapes only the quote and the backslash, which is enough because the names passed in hold
// printable ASCII only. Text with line breaks must not come here unfiltered.
std::string jsString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A path in a comment line: a line break in it would end the comment.
std::string commentSafe(std::string_view s) {
  std::string out;
  // Bytes from 0x80 up are kept, so a UTF-8 path stays readable; control characters become "?".
  for (unsigned char c : s) out += (c >= 0x20 && c != 0x7f) ? static_cast<char>(c) : '?';
  return out;
}

// A std::set iterates in sorted order, which keeps the output independent of the order in the
// configuration. The size test is true once something follows the opening bracket.
std::string jsList(const std::set<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ", ";
    out += jsString(item);
  }
  return out + "]";
}

Error osError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + util::errnoText(err));
}

// Any failure counts as different, so that the caller goes on to write and reports the error from
// there.
bool sameContent(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string old;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) old.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // n is 0 only at the end of the file. A read error leaves -1, and what was read so far must not
  // pass as the whole content.
  return n == 0 && old == content;
}

}  // namespace

std::string polkitRules(const config::Config& cfg, const std::string& source) {
  // What the server itself asks systemd for: start, stop and restart of a
  // service, start and stop of a timer, restart of a unit after its package.
  std::map<std::string, std::set<std::string>> verbs;
  // A unit named in several lists gets the union of their verbs, as each loop inserts into the
  // same set.
  for (const auto& u : cfg.services.managed)
    if (printableAscii(u)) verbs[u].insert({"restart", "start", "stop"});
  for (const auto& u : cfg.timers.managed)
    if (printableAscii(u)) verbs[u].insert({"start", "stop"});
  std::set<std::string> packages;
  for (const auto& p : cfg.packages.managed)
    if (printableAscii(p)) packages.insert(p);
  // Needs `packages` filled first: a restart is allowed only for a package that made it into the
  // list. A timer named here would end up with restart, start and stop.
  for (const auto& [pkg, unit] : cfg.packages.restartServices)
    if (packages.count(pkg) && printableAscii(unit)) verbs[unit].insert("restart");

  std::string units;
  for (const auto& [unit, allowed] : verbs)
    units += "    " + jsString(unit) + ": " + jsList(allowed) + ",\n";

  const std::string user = jsString(kServiceUser);
  // The rule answers YES or NOT_HANDLED and never NO, so other rules still decide what it does not
  // cover. hasOwnProperty keeps a unit called "toString" from matching a property that every
  // object inherits. An update passes only if all its packages are listed: with "foo" managed,
  // "foo;1;all;x" is allowed, but "foo;1;all;x&bar;2;all;x" is not.
  return "// Drawn by tarnwick --polkit-rules from " + commentSafe(source) +
         ".\n"
         "// Edit that file and restart tarnwick.service; changes made here are lost.\n"
         "//\n"
         "// Lets user " +
         user +
         " act on the units of its allow-lists as the server does,\n"
         "// update its managed packages from trusted sources and refresh the package\n"
         "// metadata; nothing else.\n"
         "polkit.addRule(function (action, subject) {\n"
         "  if (subject.user !== " +
         user +
         ") return polkit.Result.NOT_HANDLED;\n"
         "  var units = {\n" +
         units +
         "  };\n"
         "  var packages = " +
         jsList(packages) +
         ";\n"
         "  if (action.id === \"org.freedesktop.systemd1.manage-units\") {\n"
         "    var unit = action.lookup(\"unit\");\n"
         "    var verb = action.lookup(\"verb\");\n"
         "    if (typeof unit === \"string\" && Object.prototype.hasOwnProperty.call(units, unit) "
         "&&\n"
         "        units[unit].indexOf(verb) >= 0)\n"
         "      return polkit.Result.YES;\n"
         "    return polkit.Result.NOT_HANDLED;\n"
         "  }\n"
         "  if (action.id === \"org.freedesktop.packagekit.system-sources-refresh\")\n"
         "    return polkit.Result.YES;\n"
         "  if (action.id === \"org.freedesktop.packagekit.system-update\") {\n"
         "    // package_ids: the transaction's package IDs joined by \"&\"; each ID\n"
         "    // begins with the package's name and a \";\".\n"
         "    var ids = action.lookup(\"package_ids\");\n"
         "    if (typeof ids !== \"string\" || ids === \"\") return polkit.Result.NOT_HANDLED;\n"
         "    var list = ids.split(\"&\");\n"
         "    for (var i = 0; i < list.length; i++) {\n"
         "      var semi = list[i].indexOf(\";\");\n"
         "      if (semi <= 0 || packages.indexOf(list[i].substring(0, semi)) < 0)\n"
         "        return polkit.Result.NOT_HANDLED;\n"
         "    }\n"
         "    return polkit.Result.YES;\n"
         "  }\n"
         "  return polkit.Result.NOT_HANDLED;\n"
         "});\n";
}

// Returns true when the file was replaced, false when it already had this content. On an error
// before or at the rename, the old file is still in place.
Result<bool> writeFileAtomically(const std::string& path, const std::string& content) {
  // polkit reloads every rule file on any change in its directory.
  if (sameContent(path, content)) return false;
  const auto slash = path.rfind('/');
  // "/etc/a.rules" gives the prefix "/etc/", the directory "/etc" and the temporary name
  // "/etc/.a.rules.XXXXXX". It has to be the same directory, because a rename cannot cross file
  // systems.
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  // A leading dot and no ".rules" ending: polkit never reads the half-written file.
  std::string tmp = prefix + "." + path.substr(prefix.size()) + ".XXXXXX";
  // Fills in the X's in place, so from here on `tmp` is the real name that the error paths must
  // unlink.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return osError("create", tmp, errno);
  // Takes the error number as an argument, read by the caller before close and unlink can
  // overwrite errno. For use only while fd is open.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return osError(op, tmp, err);
  };
  // Read by polkitd's own user.
  if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
  std::size_t off = 0;
  // write() may take only part of the data, so the loop goes on from where it stopped. EINTR means
  // that nothing was written, and the same part is tried again.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // Synced before the rename; otherwise a crash could leave the final name pointing at an empty or
  // partial file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Does not use fail(), which would close the descriptor a second time. Linux releases it even
  // when close reports an error.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return osError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return osError("rename", path, err);
  }
  // Makes the rename itself last through a crash. Errors are ignored, since the new file is
  // already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

Status installPolkitRules(const std::string& path, const std::string& content,
                          std::chrono::milliseconds limit) {
  // Subscribed before the write, so that the announcement cannot be missed.
  sd_bus* bus = nullptr;
  // Set by the signal callback through a pointer, so it has to outlive the bus connection, which
  // is closed before this function returns.
  bool reloaded = false;
  bool watching = false;
  // Without a system bus the file is still written; there is just no wait and no warning.
  if (sd_bus_open_system(&bus) >= 0) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int running = 0;
    sd_bus_message* reply = nullptr;
    // If the call fails, `running` stays 0 and polkit is treated as not running.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &err, &reply, "s",
                           kPolkitBusName) >= 0)
      sd_bus_message_read(reply, "b", &running);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    // Not running: it reads the new rule when it starts.
    if (running)
      watching = sd_bus_match_signal(
                     bus, nullptr, kPolkitBusName, "/org/freedesktop/PolicyKit1/Authority",
                     "org.freedesktop.PolicyKit1.Authority", "Changed",
                     [](sd_bus_message*, void* flag, sd_bus_error*) {
                       *static_cast<bool*>(flag) = true;
                       // Zero lets sd-bus pass the message on to other handlers.
                       return 0;
                     },
                     &reloaded) >= 0;
  }
  auto written = writeFileAtomically(path, content);
  // An unchanged file causes no reload, so waiting for a signal would only use up the limit.
  if (written && *written && watching) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reloaded) {
      // The callback runs inside this call. A positive result means that something was processed
      // and more may be queued, so the loop sleeps only after a 0.
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      // Worked out anew each round, because other bus messages can end a wait early. sd_bus_wait
      // takes microseconds.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || sd_bus_wait(bus, static_cast<std::uint64_t>(left.count())) < 0)
        break;
    }
    // Only a warning: the file is written and the function still succeeds.
    if (!reloaded) {
      std::string line = "warning: polkit did not announce a reload of its rules within " +
                         std::to_string(limit.count()) + " ms; " + path +
                         " takes effect when it does\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  // Reached whether the write worked or not, so the connection is released before an error is
  // returned. It accepts the null pointer left when no bus could be opened.
  sd_bus_flush_close_unref(bus);
  if (!written) return written.error();
  return {};
}

}  // namespace tarnwick::cli
