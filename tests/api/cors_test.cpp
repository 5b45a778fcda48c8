/*
 * Checks how the API answers cross-origin requests: which ones count as preflights, what a
 * preflight is answered, how its header list is parsed and what an ordinary reply gains. Each
 * table row builds a request, runs one function on a fresh response and compares the complete
 * header list, so order and surplus headers matter too.
 */
#include "api/cors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::api {
namespace {

// Takes the headers by value so that the loop can move names and values out of them. A list of
// pairs keeps their order.
http::Request request(std::string method,
                      std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = std::move(method);
  r.target = r.path = "/api/status";
  r.version = "HTTP/1.1";
  for (auto& [n, v] : headers) r.headers.add(std::move(n), std::move(v));
  return r;
}

// Flattens the headers to "Name: value" lines in the order they were added, so one comparison
// covers names, values, order and count.
std::vector<std::string> names(const http::Response& resp) {
  std::vector<std::string> out;
  for (const auto& f : resp.headers.fields()) out.push_back(f.name + ": " + f.value);
  return out;
}

// Expected on every preflight answer, refused ones included, because the answer depends on these
// three request headers and a cache must keep the variants apart.
const std::vector<std::string> kVary = {"Vary: Origin", "Vary: Access-Control-Request-Method",
                                        "Vary: Access-Control-Request-Headers"};

// A preflight needs the exact method OPTIONS, an Origin header, which may be empty, and a
// requested method that is not empty.
TEST(IsPreflight, Table) {
  struct Case {
    const char* name;
    http::Request req;
    bool want;
  };
  const Case cases[] = {
      {"options with origin and method",
       request("OPTIONS", {{"Origin", "http://a"}, {"Access-Control-Request-Method", "GET"}}),
       true},
      {"empty origin still counts",
       request("OPTIONS", {{"Origin", ""}, {"Access-Control-Request-Method", "GET"}}), true},
      {"header names in any case",
       request("OPTIONS", {{"origin", "x"}, {"access-control-request-method", "POST"}}), true},
      {"no origin", request("OPTIONS", {{"Access-Control-Request-Method", "GET"}}), false},
      {"empty requested method",
       request("OPTIONS", {{"Origin", "x"}, {"Access-Control-Request-Method", ""}}), false},
      {"no requested method", request("OPTIONS", {{"Origin", "x"}}), false},
      {"method not exactly OPTIONS",
       request("options", {{"Origin", "x"}, {"Access-Control-Request-Method", "GET"}}), false},
      {"GET is never one",
       request("GET", {{"Origin", "x"}, {"Access-Control-Request-Method", "GET"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPreflight(c.req), c.want) << c.name;
}

TEST(AnswerPreflight, Table) {
  struct Case {
    const char* name;
    std::string method;
    // nullopt sends no header list at all, while "" sends an empty one; both are allowed and
    // neither yields an Allow-Headers line.
    std::optional<std::string> headers;
    // Empty for a refused preflight: the answer then carries the Vary lines and nothing that
    // grants access.
    std::vector<std::string> want;  // after the three Vary lines
  };
  const Case cases[] = {
      {"allowed with a header",
       "GET",
       "authorization",
       {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET",
        "Access-Control-Allow-Headers: Authorization"}},
      {"two headers in canonical form",
       "POST",
       "authorization, content-type",
       {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: POST",
        "Access-Control-Allow-Headers: Authorization, Content-Type"}},
      {"origin is always allowed",
       "GET",
       "ORIGIN",
       {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET",
        "Access-Control-Allow-Headers: Origin"}},
      {"no header list",
       "GET",
       std::nullopt,
       {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET"}},
      {"empty header list",
       "GET",
       "",
       {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET"}},
      {"only separators",
       "GET",
       " , ,",
       {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET"}},
      {"lower-case method is echoed upper-case",
       "get",
       std::nullopt,
       {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET"}},
      {"OPTIONS may be asked for",
       "options",
       std::nullopt,
       {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: OPTIONS"}},
      {"DELETE refused", "DELETE", "authorization", {}},
      {"PUT refused", "PUT", std::nullopt, {}},
      {"unknown header refused", "GET", "X-Other", {}},
      {"one bad header spoils the list", "GET", "authorization, x-other", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"Origin", "http://a"}, {"Access-Control-Request-Method", c.method}};
    if (c.headers) h.emplace_back("Access-Control-Request-Headers", *c.headers);
    // The request itself is always OPTIONS; the row's method is the one asked for in
    // Access-Control-Request-Method.
    http::Request req = request("OPTIONS", h);
    http::Response resp;
    answerPreflight(req, resp);
    std::vector<std::string> want = kVary;
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(names(resp), want) << c.name;
    // Refusals get 200 as well, so only the missing Allow headers tell the browser no.
    EXPECT_EQ(resp.status, 200) << c.name;
    EXPECT_TRUE(resp.body.empty()) << c.name;
  }
}

// The Vary lines must be added to those already there, not replace them: one from before plus
// three makes four, with the old one still first.
TEST(AnswerPreflight, KeepsHeadersSetBefore) {
  http::Request req =
      request("OPTIONS", {{"Origin", "x"}, {"Access-Control-Request-Method", "GET"}});
  http::Response resp;
  resp.headers.add("Vary", "Accept-Encoding");
  answerPreflight(req, resp);
  EXPECT_EQ(resp.headers.values("Vary").size(), 4u);
  EXPECT_EQ(resp.headers.values("Vary").front(), "Accept-Encoding");
}

// Names come back in canonical form, with a capital at the start and after each hyphen and the
// rest in lower case. Blanks and commas separate names, empty ones vanish and duplicates stay.
TEST(ParseRequestHeaders, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // In "a\tb;c=d" the tab, semicolon and equals sign are dropped without separating anything,
  // which leaves the single name "Abcd". In "x-\x01y" the dropped byte doesn't use up the capital
  // due after the hyphen, so the result is "X-Y". The s suffix keeps the zero byte in the last but
  // one input.
  const Case cases[] = {
      {"", {}},
      {"authorization, content-type", {"Authorization", "Content-Type"}},
      {"AUTHORIZATION,CONTENT-TYPE", {"Authorization", "Content-Type"}},
      {"x-my_header.v2", {"X-My_header.v2"}},
      {"  a ,, b  ", {"A", "B"}},
      {"x--y", {"X--Y"}},
      {"-x", {"-X"}},
      {"x-1a", {"X-1a"}},
      // Other bytes are dropped and leave the letters around them as if absent.
      {"auth\x01orization", {"Authorization"}},
      {"x-\x01y", {"X-Y"}},
      {"\xc3\xa9,authorization", {"Authorization"}},
      {"\x01 b", {"B"}},
      {"a\tb;c=d", {"Abcd"}},
      {"\x7f\xff", {}},
      {"content-type\0"s, {"Content-Type"}},
      {"origin,origin", {"Origin", "Origin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRequestHeaders(c.in), c.want) << c.in;
}

// Covers replies to requests that are not preflights. The origin's presence counts, not its value,
// and the method is matched in any case, unlike in isPreflight.
TEST(ApplyCors, Table) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> origin;
    bool allowOrigin;
  };
  const Case cases[] = {
      {"GET with origin", "GET", "http://a", true},
      {"POST with origin", "POST", "http://a", true},
      {"OPTIONS with origin, not a preflight", "OPTIONS", "http://a", true},
      {"lower-case method", "get", "http://a", true},
      {"empty origin is present", "GET", "", true},
      {"no origin", "GET", std::nullopt, false},
      {"DELETE", "DELETE", "http://a", false},
      {"HEAD", "HEAD", "http://a", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.origin) h.emplace_back("Origin", *c.origin);
    http::Request req = request(c.method, h);
    http::Response resp;
    applyCors(req, resp);
    // Vary is expected even without an Origin or with a refused method, since a cached reply of
    // that kind must not be served to a request that would get the Allow-Origin line.
    std::vector<std::string> want = {"Vary: Origin"};
    if (c.allowOrigin) want.push_back("Access-Control-Allow-Origin: *");
    EXPECT_EQ(names(resp), want) << c.name;
    // applyCors adds headers only; the status of the fresh response stays for the handler to set.
    EXPECT_EQ(resp.status, 0) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::api
