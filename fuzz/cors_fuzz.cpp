// The CORS layer's reading of Access-Control-Request-Headers, and the
// preflight answer built from it, for any list and method: the names are the
// ones a reference written here from the rules reads (split at blanks and
// commas, only letters, digits, "-", "_" and "." kept, a letter upper case at
// the start of a name and after a "-", lower case elsewhere); the preflight
// allows what it may and nothing else, and its Allow-Headers line is never
// more than twice the list it answers.
//
// The input is the method, a line feed, then the list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/cors.hpp"
#include "check.hpp"

namespace {

using tarnwick::fuzz::check;
namespace api = tarnwick::api;
namespace http = tarnwick::http;

std::vector<std::string> reference(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  for (char c : std::string(list) + " ") {
    if (c == ' ' || c == ',') {
      if (!name.empty()) names.push_back(name);
      name.clear();
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!letter && !other) continue;
    if (letter) {
      const bool up = name.empty() || name.back() == '-';
      c = static_cast<char>(up ? (c & ~0x20) : (c | 0x20));
    }
    name += c;
  }
  return names;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view method = input.substr(0, nl);
  const std::string_view list = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  const auto names = api::parseRequestHeaders(list);
  const auto want = reference(list);
  check(names == want, "names other than the rules read", list.substr(0, 200));

  http::Request req;
  req.method = "OPTIONS";
  req.headers.add("Origin", "https://elsewhere.example");
  req.headers.add("Access-Control-Request-Method", method);
  req.headers.add("Access-Control-Request-Headers", list);
  http::Response resp;
  api::answerPreflight(req, resp);
  check(resp.status == 200, "a preflight not answered 200");

  const std::string asked = upper(method);
  const bool methodAllowed = asked == "GET" || asked == "POST" || asked == "OPTIONS";
  bool headersAllowed = true;
  for (const auto& n : want)
    headersAllowed =
        headersAllowed && (n == "Authorization" || n == "Content-Type" || n == "Origin");
  const bool allowed = methodAllowed && headersAllowed;
  check(resp.headers.has("Access-Control-Allow-Origin") == allowed, "an origin allowed wrongly",
        input.substr(0, 200));
  check(resp.headers.get("Access-Control-Allow-Methods").value_or("") ==
            (allowed ? std::string_view(asked) : std::string_view()),
        "the methods allowed");
  std::string joined;
  for (const auto& n : want) joined += (joined.empty() ? "" : ", ") + n;
  const std::string_view headers = resp.headers.get("Access-Control-Allow-Headers").value_or("");
  check(headers == (allowed ? std::string_view(joined) : std::string_view()), "the headers allowed",
        headers);
  check(headers.size() <= 2 * list.size(), "an Allow-Headers line out of proportion", headers);
  return 0;
}
