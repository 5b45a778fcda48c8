// The bounds on what one read returns: each message, and all of them together.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "journal/reader.hpp"
#include "support/box.hpp"
#include "util/utf8.hpp"

namespace tarnwick::journal {
namespace {

const std::string kEllipsis = "\xe2\x80\xa6";

std::string marker(std::size_t dropped) {
  return kEllipsis + "[truncated " + std::to_string(dropped) + " bytes]";
}

TEST(BoundedMessage, CutAtTheLimitOnASequenceBoundary) {
  const std::string a(kMessageLimit, 'a');
  const std::string e = "\xc3\xa9";             // two bytes
  const std::string euro = "\xe2\x82\xac";      // three
  const std::string face = "\xf0\x9f\x98\x80";  // four
  struct Case {
    const char* name;
    std::string in;
    std::size_t kept;  // bytes of `in` that stay; all of them: no marker
  } cases[] = {
      {"short", "hello", 5},
      {"exactly the limit", a, kMessageLimit},
      {"one byte over", a + "b", kMessageLimit},
      {"two-byte sequence across the limit", a.substr(1) + e + "b", kMessageLimit - 1},
      {"three-byte sequence across the limit", a.substr(2) + euro, kMessageLimit - 2},
      {"three-byte sequence, one byte in", a.substr(1) + euro, kMessageLimit - 1},
      {"four-byte sequence across the limit", a.substr(3) + face + "z", kMessageLimit - 3},
      {"sequence ending at the limit", a.substr(2) + e + "x", kMessageLimit},
      {"invalid bytes are cut where they are", a.substr(1) + "\x80\x80\x80", kMessageLimit},
      {"a megabyte", std::string(1 << 20, 'm'), kMessageLimit},
  };
  for (const auto& c : cases) {
    const std::string out = boundedMessage(c.in);
    if (c.kept == c.in.size()) {
      EXPECT_EQ(out, c.in) << c.name;
      continue;
    }
    EXPECT_EQ(out, c.in.substr(0, c.kept) + marker(c.in.size() - c.kept)) << c.name;
  }
}

// Writes native journal entries from a transient unit of the given name in the
// box, large ones through a sealed memfd as libsystemd does, and stays until
// the journal holds them, attributed to the unit. "big": one entry of one ASCII byte
// and 2^19 two-byte sequences; "many": 300 entries "entry <i> " + 70000 bytes.
constexpr const char* kWriter = R"(
import array, fcntl, os, socket, subprocess, sys, time
def send(msg):
    data = b"MESSAGE\n" + len(msg).to_bytes(8, "little") + msg + b"\n"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if len(data) < 100000:
        s.sendto(data, "/run/systemd/journal/socket")
        return
    fd = os.memfd_create("entry", os.MFD_ALLOW_SEALING)
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW |
                fcntl.F_SEAL_WRITE | fcntl.F_SEAL_SEAL)
    s.sendmsg([], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))], 0,
              "/run/systemd/journal/socket")
if sys.argv[1] == "big":
    send(b"x" + "\u00e9".encode() * 524288)
    last = b"x"
else:
    for i in range(300):
        send(b"entry %d " % i + b"y" * 70000)
    last = b"entry 299 "
# journald takes the socket's entries in order: once the last is in the
# journal, all are, each with the unit it read from this process.
for _ in range(300):
    newest = subprocess.run(["journalctl", "-q", "-n", "1", "-o", "cat", "_PID=%d" % os.getpid()],
                            capture_output=True).stdout
    if newest.startswith(last):
        break
    time.sleep(0.1)
)";

void writeEntries(const std::string& unit, const std::string& what) {
  ASSERT_EQ(testing::box("exec", {"systemd-run", "--quiet", "--wait", "--unit=" + unit,
                                  "/usr/bin/python3", "-c", kWriter, what}),
            0);
}

TEST(JournalBox, MegabyteEntryComesBackCut) {
  testing::boxName();
  const std::string unit = "tw-big-" + std::to_string(::getpid()) + ".service";
  writeEntries(unit, "big");
  auto r = ReadServiceLogs(unit, 10);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const std::string& m = r->front().Message;
  // The limit falls inside a two-byte sequence: it stays out whole.
  const std::size_t kept = kMessageLimit - 1;
  EXPECT_EQ(m.size(), kept + marker(1048577 - kept).size());
  EXPECT_EQ(m.substr(kept), marker(1048577 - kept));
  EXPECT_TRUE(util::validUtf8(m));
}

TEST(JournalBox, ReplyKeepsTheNewestEntriesWithinItsLimit) {
  testing::boxName();
  const std::string unit = "tw-many-" + std::to_string(::getpid()) + ".service";
  // Each of the 300 is cut, and together they are still over the limit.
  constexpr int kEntries = 300;
  writeEntries(unit, "many");
  auto r = ReadServiceLogs(unit, 5000);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_FALSE(r->empty());
  std::size_t total = 0;
  for (const auto& e : *r) total += e.Message.size();
  const std::size_t each = r->back().Message.size();
  EXPECT_LE(total, kReplyMessageLimit);
  EXPECT_GT(total + each, kReplyMessageLimit);  // one more would not fit
  EXPECT_EQ(r->back().Message.rfind("entry 299 ", 0), 0u);
  const std::string oldest = "entry " + std::to_string(kEntries - r->size()) + " ";
  EXPECT_EQ(r->front().Message.rfind(oldest, 0), 0u) << r->front().Message.substr(0, 20);
}

}  // namespace
}  // namespace tarnwick::journal
