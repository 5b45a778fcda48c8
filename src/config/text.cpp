#include "config/text.hpp"

#include <cstdio>
#include <cstring>

namespace tarnwick::config {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point and advances i,
// or returns -1 (advancing one byte) for a byte that starts no valid sequence.
long decodeRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  long cp = 0;
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string hex(const char* fmt, unsigned long v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool FoldMatch(std::string_view key, std::string_view field) {
  size_t i = 0;
  size_t j = 0;
  while (i < key.size() && j < field.size()) {
    long cp = decodeRune(key, i);
    if (cp == 0x212A) {
      cp = 'k';
    } else if (cp == 0x017F) {
      cp = 's';
    } else if (cp >= 'A' && cp <= 'Z') {
      cp += 'a' - 'A';
    }
    char f = field[j++];
    if (f >= 'A' && f <= 'Z') f = static_cast<char>(f - 'A' + 'a');
    if (cp != f) return false;
  }
  return i == key.size() && j == field.size();
}

std::string JoinKey(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t n = 0; n < parts.size(); ++n) {
    if (n > 0) out += '.';
    const std::string& p = parts[n];
    bool bare = !p.empty();
    for (char c : p) bare = bare && isBareKeyChar(c);
    if (bare) {
      out += p;
      continue;
    }
    out += '"';
    for (char c : p) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += hex("\\u%04lx", static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }
  return out;
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const long cp = decodeRune(s, i);
    if (cp < 0) {
      out += hex("\\x%02lx", static_cast<unsigned char>(s[start]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += hex("\\x%02lx", static_cast<unsigned long>(cp));
      }
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x2028 && cp <= 0x2029) ||
               cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) {
      // Controls and invisible formatting characters would hide in a log line.
      out += hex(cp < 0x10000 ? "\\u%04lx" : "\\U%08lx", static_cast<unsigned long>(cp));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

size_t LineStart(std::string_view text, size_t line) {
  size_t pos = 0;
  for (size_t n = 1; n < line; ++n) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    pos = nl + 1;
  }
  return pos;
}

std::string_view LineText(std::string_view text, size_t line) {
  if (line == 0) return {};
  const size_t start = LineStart(text, line);
  std::string_view rest = text.substr(start);
  return rest.substr(0, rest.find('\n'));
}

}  // namespace tarnwick::config
