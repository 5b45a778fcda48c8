/*
 * Checks which request paths are redirected to a cleaned form, what the redirect reply carries for
 * each kind of method, and which paths count as API paths. muxRedirect yields either a location or
 * nothing, and writeMuxRedirect turns a location into a 307 reply. The tests call the two
 * separately, so the writer gets its location by hand and no state passes between tests.
 */
#include "server/paths.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

#include <optional>
#include <string>

namespace tarnwick::server {
namespace {

http::Request request(std::string method, std::string path, std::optional<std::string> query = {}) {
  return testing::makeRequest(std::move(method), std::move(path), std::move(query));
}

// The path is decoded and cleaned, and only a real difference gives a redirect: "/a/b/../" becomes
// "/a/" with its last slash kept, while "/%6Cogin" decodes to an already clean path.
TEST(MuxRedirect, Cases) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> query;
    // Empty means the request must go on without a redirect. Otherwise this is the full location,
    // with the query appended exactly as it came.
    std::optional<std::string> want;
  } cases[] = {
      {"GET", "/", {}, {}},
      {"GET", "/login", {}, {}},
      {"GET", "/login/", {}, {}},
      {"GET", "/assets", {}, {}},
      {"GET", "/api/", {}, {}},
      {"GET", "/api/status", "x=1", {}},
      {"GET", "/a/../login", {}, "/login"},
      {"POST", "/api//status", {}, "/api/status"},
      {"POST", "/api//status", "a=1&b=%20", "/api/status?a=1&b=%20"},
      {"GET", "/api", {}, "/api/"},
      {"POST", "/api", {}, "/api/"},
      {"GET", "/api", "x=1", "/api/?x=1"},
      {"GET", "/api/../api", {}, "/api/"},
      {"GET", "//api", {}, "/api/"},
      {"GET", "/apix", {}, {}},
      {"GET", "/./x", {}, "/x"},
      {"GET", "//", {}, "/"},
      {"GET", "/a//", {}, "/a/"},
      {"GET", "/a/b/../", {}, "/a/"},
      {"GET", "/a/..", {}, "/"},
      // An empty query adds no "?".
      {"GET", "/a/../b", "", "/b"},
      // Decoded first: escaped dots and slashes count as such.
      {"GET", "/a/%2e%2e/login", {}, "/login"},
      {"GET", "/a%2F%2Fb", {}, "/a/b"},
      // Escapes that are only spelled differently need no redirect.
      {"GET", "/%6Cogin", {}, {}},
      // The Location is escaped again.
      {"GET", "/a/../x%20y%3F", {}, "/x%20y%3F"},
      {"GET", "/a/../%c3%a9", {}, "/%C3%A9"},
      // Malformed escapes are the server's 400, not a redirect.
      {"GET", "/a/../%zz", {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(muxRedirect(request(c.method, c.path, c.query)), c.want) << c.method << " " << c.path;
}

TEST(WriteMuxRedirect, LinksTheLocationForGetOnly) {
  http::Response get;
  writeMuxRedirect(request("GET", "/a/../b"), "/b?x=<1>&y=\"", get);
  EXPECT_EQ(get.status, 307);
  EXPECT_EQ(get.headers.get("Location"), "/b?x=<1>&y=\"");
  EXPECT_EQ(get.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The header above carries the location as given, but inside the HTML link it is escaped: "&"
  // becomes "&amp;" and the quote "&#34;", so the attribute cannot end early.
  EXPECT_EQ(get.body, "<a href=\"/b?x=&lt;1&gt;&amp;y=&#34;\">Temporary Redirect</a>.\n\n");

  // HEAD keeps the content type that GET announces but gets no body.
  http::Response head;
  writeMuxRedirect(request("HEAD", "/api"), "/api/", head);
  EXPECT_EQ(head.status, 307);
  EXPECT_EQ(head.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  http::Response post;
  writeMuxRedirect(request("POST", "/api"), "/api/", post);
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.headers.get("Location"), "/api/");
  EXPECT_FALSE(post.headers.has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

// The prefix includes its closing slash and is case-sensitive, so "/api" alone, "/apix/" and
// "/API/status" all fall outside it.
TEST(IsApiPath, OnlyUnderTheApiPrefix) {
  EXPECT_TRUE(isApiPath("/api/"));
  EXPECT_TRUE(isApiPath("/api/status"));
  EXPECT_TRUE(isApiPath("/api/services/x/logs"));
  EXPECT_FALSE(isApiPath("/api"));
  EXPECT_FALSE(isApiPath("/apix/"));
  EXPECT_FALSE(isApiPath("/"));
  EXPECT_FALSE(isApiPath("/login"));
  EXPECT_FALSE(isApiPath("/API/status"));
}

}  // namespace
}  // namespace tarnwick::server
