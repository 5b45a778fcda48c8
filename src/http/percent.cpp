#include "http/percent.hpp"

namespace tarnwick::http {

namespace {

// Bytes a path keeps unescaped in a URL we write. The sub-delimiters
// "!'()*" are escaped too, as Go's url package does for paths.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecodeOnce(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%' && i + 2 < segment.size()) {
      int hi = hexValue(segment[i + 1]);
      int lo = hexValue(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> decodePath(std::string_view rawPath) {
  std::string out;
  out.reserve(rawPath.size());
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    char c = rawPath[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= rawPath.size()) return std::nullopt;
    int hi = hexValue(rawPath[i + 1]);
    int lo = hexValue(rawPath[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view decodedPath) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decodedPath.size());
  for (char ch : decodedPath) {
    auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace tarnwick::http
