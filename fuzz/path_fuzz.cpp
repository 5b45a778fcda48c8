// The multiplexer's path rules on any raw path and query: the strict
// decoder, the cleaning and the redirects. A redirect leads to a path that is
// canonical (following it never redirects again), says nothing a header line
// cannot hold, and the paths that reach the handlers are clean.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/message.hpp"
#include "http/path.hpp"
#include "http/percent.hpp"
#include "server/paths.hpp"

namespace {

using tarnwick::fuzz::check;
namespace http = tarnwick::http;
namespace server = tarnwick::server;

bool canonical(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  std::size_t pos = 1;
  while (pos <= p.size()) {
    std::size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view elem = p.substr(pos, slash - pos);
    if (elem == "." || elem == "..") return false;
    pos = slash + 1;
  }
  return true;
}

http::Request requestFor(std::string_view target) {
  http::Request req;
  req.method = "GET";
  req.target = std::string(target);
  std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) {
    req.hasQuery = true;
    req.query = std::string(target.substr(q + 1));
  }
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A request target as the parser passes it on: visible ASCII only.
  std::string target;
  for (std::size_t i = 0; i < size; ++i)
    if (data[i] > 0x20 && data[i] < 0x7F && data[i] != '#') target += static_cast<char>(data[i]);
  if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
  http::Request req = requestFor(target);

  std::string cleaned = http::cleanPath(req.path);
  check(canonical(cleaned) || cleaned == "/", "cleanPath gave a path that is not canonical",
        cleaned);
  check(http::cleanPath(cleaned) == cleaned, "cleanPath is not idempotent", req.path);

  auto decoded = http::decodePath(req.path);
  auto location = server::muxRedirect(req);
  if (!decoded) {
    check(!location, "a path that does not decode is redirected", req.path);
    return 0;
  }
  check(http::decodePath(http::escapePath(*decoded)) == *decoded, "escapePath does not decode back",
        *decoded);
  if (!location) {
    // What reaches a handler.
    check(canonical(*decoded), "an unclean path reaches the handlers", *decoded);
    check(*decoded != "/api", "/api reaches the handlers", *decoded);
    check(server::isApiPath(*decoded) == decoded->starts_with("/api/"), "isApiPath", *decoded);
    return 0;
  }
  for (unsigned char c : *location)
    check(c > 0x20 && c < 0x7F, "a byte in Location that a header line cannot hold", *location);
  check(!location->starts_with("//"), "Location would name another host", *location);
  http::Request next = requestFor(*location);
  check(!server::muxRedirect(next), "following the redirect redirects again", target);
  check(next.query == req.query, "the redirect changes the query", target);

  http::Response resp;
  server::writeMuxRedirect(req, *location, resp);
  check(resp.status == 307 && resp.headers.get("Location") == *location,
        "the redirect reply is not a 307 to its Location", target);
  return 0;
}
