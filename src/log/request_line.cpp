#include "log/request_line.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "log/prefix.hpp"
#include "util/cursor.hpp"

namespace tarnwick::log {

namespace {

// Writes the fraction of v / 10^prec into the end of buf, without trailing
// zeros and without the point when the fraction is zero; returns the new start
// and leaves the integer part in v.
std::size_t putFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t putInt(char* buf, std::size_t w, std::uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return w;
}

constexpr std::string_view kReset = "\x1b[0m";

// `text`, wrapped in the escape `esc` and the reset when colouring.
void putPiece(util::Cursor& out, bool colour, std::string_view esc, std::string_view text) {
  if (colour) out.put(esc);
  out.put(text);
  if (colour) out.put(kReset);
}

// Each byte of what a client sent takes at most this much in the line.
constexpr std::size_t kSentMost = 4;

void putHex(util::Cursor& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('\\');
  out.put('x');
  out.put(kHex[c >> 4]);
  out.put(kHex[c & 0xF]);
}

// The bytes a client sent that go into the line as they are, decided by one
// look each: printable ASCII but '"' and '\', and every byte past ASCII but
// 0xC2, which starts a C1 control only with the right byte after it.
constexpr std::array<bool, 256> kKept = [] {
  std::array<bool, 256> kept{};
  for (int c = 0x20; c < 0x7F; ++c) kept[c] = c != '"' && c != '\\';
  for (int c = 0x80; c < 0x100; ++c) kept[c] = c != 0xC2;
  return kept;
}();

// Writes what a client sent so that it can neither steer a terminal nor end
// the quoted part early: control characters (C0, DEL, and C1 in UTF-8), '"'
// and '\' as \xHH; every other byte as it is.
void putSent(util::Cursor& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kKept[c]) continue;
    const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    if (c == 0xC2 && !c1) continue;
    out.put(s.substr(run, i - run));
    putHex(out, c);
    if (c1) putHex(out, static_cast<unsigned char>(s[++i]));
    run = i + 1;
  }
  out.put(s.substr(run));
}

}  // namespace

namespace {

constexpr std::size_t kDurationSize = 32;

// Writes the duration into the end of buf; returns where it starts.
std::size_t putDuration(char (&buf)[kDurationSize], std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  // Through unsigned arithmetic, so that the most negative value works too.
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = ~u + 1;

  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return w;
    }
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFraction(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = putFraction(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return w;
}

void appendDuration(std::string& out, std::chrono::nanoseconds d) {
  char buf[kDurationSize];
  std::size_t w = putDuration(buf, d);
  out.append(buf + w, sizeof buf - w);
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  std::string out;
  appendDuration(out, d);
  return out;
}

// The pieces and where each colour starts and ends, one per line below:
//   cyan            "
//   bright magenta  <method><blank>
//   cyan            http://<host><target><blank><protocol>"<blank>
//   none            from <remote> -<blank>
//   by status       <status, three digits>
//   bright blue     <blank><bytes>B
//   none            <blank>in<blank>
//   by time         <duration>
// The blanks between pieces belong to the piece that the table names them in,
// so they sit inside the escapes that wrap it.
std::string formatRequestLogLine(const RequestLogFields& f, bool colour) {
  std::string out;
  appendRequestLogLine(out, f, colour);
  return out;
}

void appendRequestLogLine(std::string& out, const RequestLogFields& f, bool colour) {
  appendLogPrefix(out, f.time);
  // The most the rest can take: what the client sent with every byte
  // escaped, the numbers, and the fixed text with every escape (under 128).
  constexpr std::size_t kNumberMost = 24;
  const std::size_t most = kSentMost * (f.method.size() + f.host.size() + f.target.size()) +
                           f.protocol.size() + f.remote.size() + 2 * kNumberMost + kDurationSize +
                           128;
  const std::size_t start = out.size();
  out.resize(start + most);
  util::Cursor line(out.data() + start);

  putPiece(line, colour, "\x1b[36m", "\"");

  if (colour) line.put("\x1b[35;1m");
  putSent(line, f.method);
  line.put(' ');
  if (colour) line.put(kReset);

  if (colour) line.put("\x1b[36m");
  line.put("http://");
  putSent(line, f.host);
  putSent(line, f.target);
  line.put(' ');
  line.put(f.protocol);
  line.put("\" ");
  if (colour) line.put(kReset);

  line.put("from ");
  line.put(f.remote);
  line.put(" - ");

  std::string_view statusColour = f.status < 200   ? "\x1b[34;1m"
                                  : f.status < 300 ? "\x1b[32;1m"
                                  : f.status < 400 ? "\x1b[36;1m"
                                  : f.status < 500 ? "\x1b[33;1m"
                                                   : "\x1b[31;1m";
  // At least three characters, padded with leading zeros after a sign.
  char num[kNumberMost];
  char digits[kNumberMost];
  char* end = std::to_chars(digits, digits + sizeof digits, f.status).ptr;
  std::size_t len = static_cast<std::size_t>(end - digits);
  char* p = num;
  std::size_t signLen = f.status < 0 ? 1 : 0;
  if (signLen) *p++ = '-';
  for (std::size_t i = len; i < 3; ++i) *p++ = '0';
  for (char* d = digits + signLen; d < end; ++d) *p++ = *d;
  putPiece(line, colour, statusColour, std::string_view(num, static_cast<std::size_t>(p - num)));

  if (colour) line.put("\x1b[34;1m");
  line.put(' ');
  p = std::to_chars(num, num + sizeof num, f.bytes).ptr;
  line.put(std::string_view(num, static_cast<std::size_t>(p - num)));
  line.put('B');
  if (colour) line.put(kReset);

  line.put(" in ");
  using namespace std::chrono_literals;
  std::string_view timeColour = f.duration < 500ms ? "\x1b[32m"
                                : f.duration < 5s  ? "\x1b[33m"
                                                   : "\x1b[31m";
  if (colour) line.put(timeColour);
  char buf[kDurationSize];
  const std::size_t w = putDuration(buf, f.duration);
  line.put(std::string_view(buf + w, sizeof buf - w));
  if (colour) line.put(kReset);

  line.put('\n');
  out.resize(static_cast<std::size_t>(line.at() - out.data()));
}

bool stdoutIsCharDevice() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace tarnwick::log
