#include "server/paths.hpp"

#include "api/pathparam.hpp"

#include <vector>

namespace tarnwick::server {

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

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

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
    int hi = api::hexValue(rawPath[i + 1]);
    int lo = api::hexValue(rawPath[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> elems;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view elem = p.substr(pos, slash - pos);
    if (elem == "..") {
      if (!elems.empty()) elems.pop_back();
    } else if (!elem.empty() && elem != ".") {
      elems.push_back(elem);
    }
    pos = slash + 1;
  }
  std::string out;
  for (auto e : elems) {
    out += '/';
    out += e;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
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

std::optional<std::string> muxRedirect(const http::Request& req) {
  auto decoded = decodePath(req.path);
  if (!decoded) return std::nullopt;
  std::string clean = cleanPath(*decoded);
  std::string location;
  if (clean == "/api") {
    location = "/api/";
  } else if (clean != *decoded) {
    location = escapePath(clean);
  } else {
    return std::nullopt;
  }
  if (!req.query.empty()) {
    location += '?';
    location += req.query;
  }
  return location;
}

void writeMuxRedirect(const http::Request& req, std::string_view location, http::Response& resp) {
  resp.headers.set("Location", std::string(location));
  if (req.method == "GET" || req.method == "HEAD")
    resp.headers.set("Content-Type", "text/html; charset=utf-8");
  resp.writeHeader(307);
  if (req.method == "GET") {
    resp.body += "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
  }
}

bool isApiPath(std::string_view path) {
  return path.starts_with("/api/");
}

}  // namespace tarnwick::server
