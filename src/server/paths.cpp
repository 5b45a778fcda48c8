/*
 * Settles, before any routing, whether a request path must first be redirected to its canonical
 * spelling, and writes that redirect. A caller asks muxRedirect, sends any location it gives
 * through writeMuxRedirect, and tests isApiPath only when there was none. isCleanPath and
 * cleanPath must agree: a path that the first refuses but the second leaves unchanged would be
 * redirected to itself without end.
 */
#include "server/paths.hpp"

#include <vector>

#include "http/percent.hpp"

namespace tarnwick::server {

namespace {

// Quotes are escaped too because the result lands inside a double-quoted href; "?a=1&b=2" becomes
// "?a=1&amp;b=2".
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
  // Only a literal last slash counts: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
  if (p.back() == '/') out += '/';
  return out;
}

bool isCleanPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  p.remove_prefix(1);
  for (;;) {
    std::size_t slash = p.find('/');
    std::string_view elem = p.substr(0, slash);
    if (elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;  // a last empty element is a trailing slash
    if (elem.empty()) return false;
    p.remove_prefix(slash + 1);
  }
}

std::optional<std::string> muxRedirect(const http::Request& req) {
  auto decoded = http::decodePath(req.path);
  if (!decoded) return std::nullopt;
  return muxRedirect(req, *decoded);
}

std::optional<std::string> muxRedirect(const http::Request& req, std::string_view decodedPath) {
  std::string location;
  if (isCleanPath(decodedPath)) {
    if (decodedPath != "/api") return std::nullopt;
    location = "/api/";
  } else {
    std::string clean = cleanPath(decodedPath);
    // The cleaned path is in decoded form, so it is escaped again: a bare '?' in it would start
    // the query. "//api" reaches "/api/" in one redirect, not two.
    location = clean == "/api" ? std::string("/api/") : http::escapePath(clean);
  }
  if (!req.query.empty()) {
    location += '?';
    // Appended as received: the query was never decoded.
    location += req.query;
  }
  return location;
}

void writeMuxRedirect(const http::Request& req, std::string_view location, http::Response& resp) {
  resp.headers.set("Location", std::string(location));
  if (req.method == "GET" || req.method == "HEAD")
    resp.headers.set("Content-Type", "text/html; charset=utf-8");
  // A 307 makes the client repeat the same method and body at the new location.
  resp.writeHeader(307);
  if (req.method == "GET" || req.method == "HEAD")
    resp.body += "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
  if (req.method == "HEAD") http::omitBody(resp);
}

bool isApiPath(std::string_view path) {
  // "/api" alone does not match; muxRedirect has already sent it to "/api/".
  return path.starts_with("/api/");
}

}  // namespace tarnwick::server
