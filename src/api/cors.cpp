/*
 * Decides which cross-origin requests a browser may make and writes the answer into response
 * headers. isPreflight separates the two paths: answerPreflight replies completely to a preflight,
 * applyCors adds headers to other responses. Both compare upper-cased methods against one list,
 * and neither reports a refusal as an error: the allow headers are simply absent.
 */
#include "api/cors.hpp"

namespace tarnwick::api {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool allowedMethod(std::string_view m) {
  return m == "GET" || m == "POST" || m == "OPTIONS";
}

// The comparison is case-sensitive, which works because parseRequestHeaders has already put the
// names in canonical case.
bool allowedHeader(std::string_view h) {
  return h == "Authorization" || h == "Content-Type" || h == "Origin";
}

}  // namespace

bool isPreflight(const http::Request& req) {
  if (req.method != "OPTIONS" || !req.headers.has("Origin")) return false;
  auto m = req.headers.get("Access-Control-Request-Method");
  return m && !m->empty();
}

// Blanks and commas both end a name, and empty names are skipped. For example "content-TYPE,
// origin" gives Content-Type and Origin.
std::vector<std::string> parseRequestHeaders(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  // A letter is upper case at the start of a name or right after a kept "-";
  // dropped bytes are simply not there, so they change neither.
  auto flush = [&] {
    if (!name.empty()) names.push_back(std::move(name));
    // A moved-from string has an unspecified value, so it is cleared before the next name starts.
    name.clear();
  };
  for (char c : list) {
    if (c == ' ' || c == ',') {
      flush();
      continue;
    }
    bool up = name.empty() || name.back() == '-';
    if (c >= 'a' && c <= 'z') {
      name.push_back(up ? static_cast<char>(c - 'a' + 'A') : c);
    } else if (c >= 'A' && c <= 'Z') {
      name.push_back(up ? c : static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      name.push_back(c);
    }
  }
  // The last name has no separator after it.
  flush();
  return names;
}

void answerPreflight(const http::Request& req, http::Response& resp) {
  // Added before any check, so a refused preflight also tells caches which request headers the
  // answer depends on.
  resp.headers.add("Vary", "Origin");
  resp.headers.add("Vary", "Access-Control-Request-Method");
  resp.headers.add("Vary", "Access-Control-Request-Headers");

  std::string method = upper(req.headers.get("Access-Control-Request-Method").value_or(""));
  if (allowedMethod(method)) {
    auto names =
        parseRequestHeaders(req.headers.get("Access-Control-Request-Headers").value_or(""));
    // Stays true for an empty list: a preflight that asks for no headers needs just an allowed
    // method. One unlisted name refuses the whole request.
    bool ok = true;
    for (const auto& n : names) ok = ok && allowedHeader(n);
    if (ok) {
      resp.headers.set("Access-Control-Allow-Origin", "*");
      resp.headers.set("Access-Control-Allow-Methods", method);
      if (!names.empty()) {
        std::string joined;
        for (const auto& n : names) {
          if (!joined.empty()) joined.append(", ");
          joined.append(n);
        }
        resp.headers.set("Access-Control-Allow-Headers", std::move(joined));
      }
    }
  }
  resp.writeHeader(200);
}

void applyCors(const http::Request& req, http::Response& resp) {
  // Comes before the early returns, because a response without an Origin must not be reused from a
  // cache for a request that has one.
  resp.headers.add("Vary", "Origin");
  if (!req.headers.has("Origin")) return;
  if (!allowedMethod(upper(req.method))) return;
  resp.headers.set("Access-Control-Allow-Origin", "*");
}

}  // namespace tarnwick::api
