#include "http/percent.hpp"

#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/pct_string_view.hpp>

namespace tarnwick::http {

namespace {

// Bytes a path keeps unescaped in a URL we write: letters, digits, "-._~"
// and "$&+,/:;=@"; every other byte, the sub-delimiters "!'()*" included, is
// escaped.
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

std::string percentDecodeOnce(std::string_view segment) {
  std::string out;
  percentDecodeOnce(segment, out);
  return out;
}

// `segment` must not view `out`'s own bytes, which are cleared before the first one is read.
void percentDecodeOnce(std::string_view segment, std::string& out) {
  out.clear();
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%' && i + 2 < segment.size()) {
      int hi = boost::urls::grammar::hexdig_value(segment[i + 1]);
      int lo = boost::urls::grammar::hexdig_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Steps over both digits, so a decoded '%' never starts another escape: "%2541" gives
        // "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
}

std::optional<std::string> decodePath(std::string_view rawPath) {
  auto valid = boost::urls::make_pct_string_view(rawPath);
  if (!valid) return std::nullopt;
  return valid->decode();
}

std::string escapePath(std::string_view decodedPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decodedPath.size());
  for (char ch : decodedPath) {
    auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace tarnwick::http
