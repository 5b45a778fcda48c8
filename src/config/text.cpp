/*
 * Compares keys from the TOML file with field names and turns keys and lines into text for error
 * messages. The functions keep no state and work on bytes, except that foldMatch and
 * quoteWithEscapes step through code points with util::decodeUtf8, which moves the offset past
 * what it read. Lines end at a line feed alone.
 */
#include "config/text.hpp"

#include <cstdio>

#include "util/utf8.hpp"

namespace tarnwick::config {

namespace {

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

// The key advances by code point and the field by byte, so the field must be plain ASCII. U+212A
// takes three bytes in the key yet matches the single byte k.
bool foldMatch(std::string_view key, std::string_view field) {
  size_t i = 0;
  size_t j = 0;
  while (i < key.size() && j < field.size()) {
    long cp = util::decodeUtf8(key, i);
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
  // Both must be used up: "serve" is no match for "server".
  return i == key.size() && j == field.size();
}

std::string joinKey(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t n = 0; n < parts.size(); ++n) {
    if (n > 0) out += '.';
    const std::string& p = parts[n];
    // An empty part is quoted too: the parts a, nothing and "b c" give a.""."b c".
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

std::string quoteWithEscapes(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const long cp = util::decodeUtf8(s, i);
    if (cp < 0) {
      // A negative code point means malformed UTF-8, so the raw byte is shown, as \xff for 0xFF.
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
      // Copied from the input as it stands, so nothing has to be encoded again.
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

size_t lineStart(std::string_view text, size_t line) {
  size_t pos = 0;
  for (size_t n = 1; n < line; ++n) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    pos = nl + 1;
  }
  return pos;
}

std::string_view lineText(std::string_view text, size_t line) {
  if (line == 0) return {};
  const size_t start = lineStart(text, line);
  std::string_view rest = text.substr(start);
  // With no line feed left, the substring runs to the end of the text. A carriage return before
  // the line feed stays in.
  return rest.substr(0, rest.find('\n'));
}

}  // namespace tarnwick::config
