/*
 * Decides which requests are redirected before a handler runs, writes that redirect, and tells API
 * paths from the rest. The multiplexer asks for a redirect first, so isApiPath sees a path that is
 * already canonical.
 */
#include "server/paths.hpp"

#include "http/path.hpp"
#include "http/percent.hpp"

namespace tarnwick::server {

namespace {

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

std::optional<std::string> muxRedirect(const http::Request& req) {
  auto decoded = http::decodePath(req.path);
  if (!decoded) return std::nullopt;
  return muxRedirect(req, *decoded);
}

std::optional<std::string> muxRedirect(const http::Request& req, std::string_view decodedPath) {
  std::string location;
  if (http::isCleanPath(decodedPath)) {
    if (decodedPath != "/api") return std::nullopt;
    location = "/api/";
  } else {
    std::string clean = http::cleanPath(decodedPath);
    // The path was decoded, so it is escaped again for the header. "/x/../api" cleans to "/api"
    // and goes straight to "/api/", saving a second redirect.
    location = clean == "/api" ? std::string("/api/") : http::escapePath(clean);
  }
  // The query was never decoded and is appended as received: "/api" with "a=1" gives "/api/?a=1".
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
  // 307 makes the client repeat the same method and body, so a redirected POST stays a POST.
  resp.writeHeader(307);
  if (req.method == "GET" || req.method == "HEAD")
    resp.body += "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
  // Comes after the body is built, since its length is still reported for HEAD.
  if (req.method == "HEAD") http::omitBody(resp);
}

bool isApiPath(std::string_view path) {
  return path.starts_with("/api/");
}

}  // namespace tarnwick::server
