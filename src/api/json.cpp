#include "api/json.hpp"

#include <time.h>

#include <array>
#include <charconv>
#include <cstring>

#include "util/utf8.hpp"

namespace tarnwick::api {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copied as it is; 1: an ASCII byte that needs an escape; 2: the first byte
// of something that is not ASCII, to be checked as UTF-8.
constexpr std::array<std::uint8_t, 256> makeClass() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = makeClass();

// Whether none of the 8 bytes at p needs a look of its own (no control byte,
// no " \\ < > &, nothing above ASCII). The bit tricks may flag a clean word but
// never pass one that needs escaping, which is all the fast path needs.
inline bool plainWord(const unsigned char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  auto zeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t flagged = (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh) |
                          zeroByte(x ^ (kOnes * '"')) | zeroByte(x ^ (kOnes * '\\')) |
                          zeroByte(x ^ (kOnes * '<')) | zeroByte(x ^ (kOnes * '>')) |
                          zeroByte(x ^ (kOnes * '&'));
  return flagged == 0;
}

void appendDigits(std::string& out, unsigned v, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Room for the common case, text without escapes, so the runs append without regrowth.
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte of the run not yet copied
  std::size_t i = 0;
  std::size_t byteWise = 0;  // below this index, look at bytes one by one
  while (i < n) {
    if (i >= byteWise && i + 8 <= n) {
      if (plainWord(p + i)) {
        i += 8;
        continue;
      }
      byteWise = i + 8;
    }
    unsigned char c = p[i];
    std::uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t len = util::utf8SequenceLength(p + i, n - i);
      if (len == 0) {
        out.append(s.data() + start, i - start);
        out.append("\\ufffd");
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 end a line in JavaScript source.
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(s.data() + start, i - start);
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
        continue;
      }
      i += len;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    start = ++i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

std::string formatRFC3339Local(std::int64_t unixMicros) {
  // Floor division, so that times before the epoch keep a fraction in [0, 1 s).
  std::int64_t secs = unixMicros / 1000000;
  std::int64_t frac = unixMicros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) {
    gmtime_r(&t, &tm);
    tm.tm_gmtoff = 0;
  }

  std::string out;
  out.reserve(35);
  long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  appendDigits(out, static_cast<unsigned>(year), 4);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(tm.tm_mon + 1), 2);
  out.push_back('-');
  appendDigits(out, static_cast<unsigned>(tm.tm_mday), 2);
  out.push_back('T');
  appendDigits(out, static_cast<unsigned>(tm.tm_hour), 2);
  out.push_back(':');
  appendDigits(out, static_cast<unsigned>(tm.tm_min), 2);
  out.push_back(':');
  appendDigits(out, static_cast<unsigned>(tm.tm_sec), 2);
  if (frac != 0) {
    char digits[6];
    auto f = static_cast<unsigned>(frac);
    for (int k = 5; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int len = 6;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(len));
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // Whole minutes, truncated toward zero; seconds of old local mean times are dropped.
    long minutes = offset / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    appendDigits(out, static_cast<unsigned>(minutes / 60), 2);
    out.push_back(':');
    appendDigits(out, static_cast<unsigned>(minutes % 60), 2);
  }
  return out;
}

void JsonWriter::separate() {
  if (out_.empty()) return;
  char last = out_.back();
  if (last != '{' && last != '[' && last != ':') out_.push_back(',');
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_.push_back(':');
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  separate();
  appendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::timeMicros(std::int64_t unixMicros) {
  separate();
  // The formatted time needs no escapes.
  out_.push_back('"');
  out_.append(formatRFC3339Local(unixMicros));
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

}  // namespace tarnwick::api
