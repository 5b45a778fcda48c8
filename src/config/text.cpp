#include "config/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "util/utf8.hpp"

namespace tarnwick::config {

namespace {

constexpr bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// What a byte is to the count of key parts and brackets: looked up, so
// that a long text costs one step a byte.
enum class Byte : unsigned char {
  other,
  name,
  blank,
  dot,
  quote,
  escape,
  comment,
  open,
  close,
  lineEnd
};

constexpr std::array<Byte, 256> kByteClass = [] {
  std::array<Byte, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    t[b] = isBareKeyChar(c)        ? Byte::name
           : c == ' ' || c == '\t' ? Byte::blank
           : c == '.'              ? Byte::dot
           : c == '"' || c == '\'' ? Byte::quote
           : c == '\\'             ? Byte::escape
           : c == '#'              ? Byte::comment
           : c == '[' || c == '{'  ? Byte::open
           : c == ']' || c == '}'  ? Byte::close
           : c == '\n'             ? Byte::lineEnd
                                   : Byte::other;
  }
  return t;
}();

Byte classOf(char c) {
  return kByteClass[static_cast<unsigned char>(c)];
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

namespace {

// The offset just past the string that starts at text[i]: basic or literal,
// on one line or many; `line` counts the line breaks inside it. A string left
// open on its line ends there, as the reader's error will say.
size_t skipString(std::string_view text, size_t i, size_t& line) {
  const char quote = text[i];
  const std::string_view three = quote == '"' ? "\"\"\"" : "'''";
  const bool multi = text.substr(i, 3) == three;
  size_t p = i + (multi ? 3 : 1);
  while (p < text.size()) {
    switch (classOf(text[p])) {
      case Byte::escape:
        if (quote == '"') {
          if (p + 1 < text.size() && text[p + 1] == '\n') ++line;
          ++p;
        }
        ++p;
        break;
      case Byte::lineEnd:
        if (!multi) return p;
        ++line;
        ++p;
        break;
      case Byte::quote:
        if (text[p] != quote) {
          ++p;
        } else if (!multi) {
          return p + 1;
        } else if (text.substr(p, 3) == three) {
          // Up to two quotes more still belong to the string.
          p += 3;
          for (int k = 0; k < 2 && p < text.size() && text[p] == quote; ++k) ++p;
          return p;
        } else {
          ++p;
        }
        break;
      default:
        ++p;
    }
  }
  return text.size();
}

// How often `c` occurs in the text, counted up to one more than `n`.
size_t countUpTo(std::string_view text, char c, size_t n) {
  const char* p = text.data();
  const char* end = p + text.size();
  size_t seen = 0;
  while (seen <= n && (p = static_cast<const char*>(std::memchr(p, c, end - p)))) {
    ++seen;
    ++p;
  }
  return seen;
}

}  // namespace

Status checkNesting(std::string_view text) {
  // A key of more parts needs more dots, deeper nesting more opening brackets.
  if (countUpTo(text, '.', kMaxKeyParts) < kMaxKeyParts &&
      countUpTo(text, '[', kMaxNesting) + countUpTo(text, '{', kMaxNesting) <= kMaxNesting)
    return {};
  auto refuse = [](size_t at, const std::string& what) {
    return Error("toml: line " + std::to_string(at) + ": " + what);
  };
  const std::string manyParts = "key has more than " + std::to_string(kMaxKeyParts) + " parts";
  size_t line = 1;
  size_t depth = 0;
  size_t parts = 0;  // of the dotted run of names being read
  bool afterDot = false;
  // A name (bare or quoted) goes on a run of dotted names or starts one.
  auto name = [&] {
    parts = afterDot ? parts + 1 : 1;
    afterDot = false;
    return parts <= kMaxKeyParts;
  };
  size_t i = 0;
  // Any other byte ends the run, and is passed.
  auto endRun = [&] {
    parts = 0;
    afterDot = false;
    ++i;
  };
  while (i < text.size()) {
    switch (classOf(text[i])) {
      case Byte::quote: {
        const size_t at = line;
        i = skipString(text, i, line);
        if (!name()) return refuse(at, manyParts);
        break;
      }
      case Byte::name:
        while (i < text.size() && classOf(text[i]) == Byte::name) ++i;
        if (!name()) return refuse(line, manyParts);
        break;
      case Byte::blank:
        ++i;
        break;
      case Byte::dot:
        afterDot = true;
        ++i;
        break;
      case Byte::comment:
        i = std::min(text.size(), text.find('\n', i));
        break;
      case Byte::open:
        if (++depth > kMaxNesting)
          return refuse(
              line, "arrays and tables nested more than " + std::to_string(kMaxNesting) + " deep");
        endRun();
        break;
      case Byte::close:
        if (depth > 0) --depth;
        endRun();
        break;
      case Byte::lineEnd:
        ++line;
        endRun();
        break;
      case Byte::escape:
      case Byte::other:
        endRun();
        break;
    }
  }
  return {};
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
