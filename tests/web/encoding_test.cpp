// Stored files in their compressed forms, with entity tags and caching
// headers: what a request that asks for them gets, and that one that does not
// gets the plain file exactly as before.
#include "web/encoding.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/process.hpp"
#include "web/files.hpp"

namespace tarnwick::web {
namespace {

constexpr std::string_view kPage = "<!doctype html><title>T</title><div id=\"root\"></div>\n";
constexpr std::string_view kScript = "console.log('tarnwick'); console.log('tarnwick');\n";
// The handler never looks inside the compressed forms: stand-ins show which one went out.
constexpr std::string_view kScriptGz = "GZ-of-script";
constexpr std::string_view kScriptBr = "BR-of-script";
constexpr std::string_view kPageGz = "GZ-of-page";
// The quotes are part of the tag, because the suffix for a compressed form goes inside the closing
// one.
constexpr std::string_view kScriptTag = "\"5c21\"";

// Builds two files, a page with a gzip form only and a script with both forms. With withForms
// false the same plain bytes carry no forms and no tag, which gives the baseline that plain
// replies are compared with.
FileTree tree(bool withForms = true) {
  FileTree all{
      withForms ? EmbeddedFile{"web/dist/index.html", kPage, kPageGz, {}, "\"a0b1\""}
                : EmbeddedFile{"web/dist/index.html", kPage},
      withForms
          ? EmbeddedFile{"web/dist/assets/index-A1.js", kScript, kScriptGz, kScriptBr, kScriptTag}
          : EmbeddedFile{"web/dist/assets/index-A1.js", kScript},
  };
  // Request paths such as /assets/index-A1.js are looked up below web/dist, so the tree is cut
  // down to that directory first.
  return all.sub("web/dist").value();
}

// Calls the handler directly, with no socket. Callers may pass a temporary tree and read the
// response later, because the file contents are string literals that outlive it.
http::Response serve(const FileTree& t, std::string method, std::string path,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto req = testing::makeRequest(std::move(method), std::move(path));
  for (auto& [k, v] : headers) req.headers.add(k, v);
  http::Response resp;
  serveDashboard(t, req, req.path, resp);
  return resp;
}

std::string header(const http::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or("<none>"));
}

// The bytes may be in either member, so both are joined; an expected "" therefore demands that
// both are empty.
std::string bodyOf(const http::Response& r) {
  return r.body + std::string(r.staticBody);
}

// Keeps order and repeats, so comparing two of these lists also catches a header that moved or was
// sent twice.
std::vector<std::pair<std::string, std::string>> allHeaders(const http::Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : r.headers.fields()) out.emplace_back(f.name, f.value);
  return out;
}

// The highest quality among the stored forms wins and brotli takes a tie: "br;q=0.5, gzip" gives
// gzip (0.5 against 1), "br;q=1, gzip;q=1" gives brotli. A coding the client did not list is not
// sent, so "br" with only a gzip form stored falls back to Identity. Any weight above zero is
// enough, even 0.001.
TEST(ChooseCoding, Table) {
  struct Case {
    std::string_view accept;
    // Which compressed forms the file has; the choice must stay within these whatever the client
    // accepts.
    bool gzip, brotli;
    Coding want;
  } cases[] = {
      {"", true, true, Coding::Identity},
      {"identity", true, true, Coding::Identity},
      {"gzip", true, true, Coding::Gzip},
      {"gzip, deflate, br", true, true, Coding::Brotli},  // what browsers send
      {"gzip, deflate, br", true, false, Coding::Gzip},   // no brotli form
      {"br", true, false, Coding::Identity},
      {"gzip", false, true, Coding::Identity},
      {"GZIP", true, true, Coding::Gzip},
      {"x-gzip", true, true, Coding::Gzip},
      {"br;q=0.5, gzip", true, true, Coding::Gzip},  // higher quality wins
      {"br;q=1, gzip;q=1", true, true, Coding::Brotli},
      {"gzip;q=0, br;q=0", true, true, Coding::Identity},
      {"gzip;q=0.000", true, true, Coding::Identity},
      {"gzip; q=0.001", true, true, Coding::Gzip},
      {"*", true, true, Coding::Brotli},
      {"*;q=0", true, true, Coding::Identity},
      {"*, br;q=0", true, true, Coding::Gzip},     // a named coding overrides "*"
      {"gzip;q=2", true, true, Coding::Identity},  // malformed: ignored
      {"gzip;q=abc, br", true, true, Coding::Brotli},
      {" , ,gzip ,", true, true, Coding::Gzip},
      {"deflate, compress", true, true, Coding::Identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.accept) + (c.gzip ? " +gz" : "") + (c.brotli ? " +br" : ""));
    EXPECT_EQ(chooseCoding(c.accept, c.gzip, c.brotli), c.want);
  }
}

// Weak comparison ignores a W/ prefix on the listed tag, while strong comparison refuses such a
// tag. Tags must match whole, so "x-gz" does not match "x", and an entry with a missing quote
// matches nothing.
TEST(TagListMatches, WeakAndStrong) {
  struct Case {
    std::string_view list, tag;
    bool weak, want;
  } cases[] = {
      {"\"x\"", "\"x\"", true, true},        {"\"x\"", "\"x\"", false, true},
      {"W/\"x\"", "\"x\"", true, true},      {"W/\"x\"", "\"x\"", false, false},
      {"\"y\", \"x\"", "\"x\"", true, true}, {"\"y\",\"z\"", "\"x\"", true, false},
      {"*", "\"x\"", false, true},           {"\"x-gz\"", "\"x\"", true, false},
      {"x", "\"x\"", true, false},           {"\"x", "\"x\"", true, false},
      {" , \"x\" ", "\"x\"", true, true},    {"", "\"x\"", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + (c.weak ? " weak" : " strong"));
    EXPECT_EQ(tagListMatches(c.list, c.tag, c.weak), c.want);
  }
  // The suffix makes each form's tag distinct, since the forms differ byte for byte; the plain
  // file keeps the stored tag as it is.
  EXPECT_EQ(codingTag(kScriptTag, Coding::Identity), kScriptTag);
  EXPECT_EQ(codingTag(kScriptTag, Coding::Gzip), "\"5c21-gz\"");
  EXPECT_EQ(codingTag(kScriptTag, Coding::Brotli), "\"5c21-br\"");
}

// Each request goes to a tree with forms and to one without, and the replies must agree in status,
// headers and body. /services is no stored file and stands for the paths answered with the page.
TEST(ServeCompressed, ARequestWithoutAcceptEncodingOrValidatorsGetsThePlainFile) {
  for (const char* path : {"/", "/assets/index-A1.js", "/services"}) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      // A Range header alone does not count as asking for the new behaviour, so even here the
      // reply must equal the baseline.
      auto now = serve(tree(), method, path, {{"Range", "bytes=0-3"}});
      auto before = serve(tree(false), method, path, {{"Range", "bytes=0-3"}});
      EXPECT_EQ(now.status, before.status);
      EXPECT_EQ(allHeaders(now), allHeaders(before));
      EXPECT_EQ(bodyOf(now), bodyOf(before));
      auto plain = serve(tree(), method, path);
      EXPECT_EQ(allHeaders(plain), allHeaders(serve(tree(false), method, path)));
      EXPECT_EQ(header(plain, "ETag"), "<none>");
      EXPECT_EQ(header(plain, "Vary"), "<none>");
    }
  }
}

// The cache policy follows the file sent, not the path asked for: /assets/missing.js is answered
// with the page, so it gets no-cache. With the one-year policy, a cache could keep the page under
// a script's address.
TEST(ServeCompressed, TheBestAcceptedFormWithItsTagAndCachingHeaders) {
  struct Case {
    std::string path, accept;
    std::string_view body;
    std::string encoding, etag, cache;
  } cases[] = {
      {"/assets/index-A1.js", "gzip, deflate, br", kScriptBr, "br", "\"5c21-br\"",
       "public, max-age=31536000, immutable"},
      {"/assets/index-A1.js", "gzip", kScriptGz, "gzip", "\"5c21-gz\"",
       "public, max-age=31536000, immutable"},
      {"/assets/index-A1.js", "identity", kScript, "<none>", "\"5c21\"",
       "public, max-age=31536000, immutable"},
      // The page has no brotli form here; it is revalidated, however it is reached.
      {"/", "gzip, deflate, br", kPageGz, "gzip", "\"a0b1-gz\"", "no-cache"},
      {"/services", "br, gzip", kPageGz, "gzip", "\"a0b1-gz\"", "no-cache"},
      {"/assets/missing.js", "br", kPage, "<none>", "\"a0b1\"", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.accept);
    auto get = serve(tree(), "GET", c.path, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(bodyOf(get), c.body);
    EXPECT_EQ(header(get, "Content-Encoding"), c.encoding);
    EXPECT_EQ(header(get, "Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(header(get, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header(get, "ETag"), c.etag);
    EXPECT_EQ(header(get, "Cache-Control"), c.cache);
    EXPECT_EQ(header(get, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(get, "Content-Type").substr(0, 5), "text/");

    // HEAD must give the very headers of GET, Content-Length of the chosen form included, with no
    // body.
    auto head = serve(tree(), "HEAD", c.path, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(allHeaders(head), allHeaders(get));
    EXPECT_EQ(bodyOf(head), "");
  }
}

// Range ends are inclusive, so 0-6 is seven bytes, "console", and Content-Range reads "bytes
// 0-6/50". Accepted codings are set aside for a range, hence the plain tag and no
// Content-Encoding. Vary stays, because without the range the same request would get another form.
TEST(ServeCompressed, ARangeIsCutFromThePlainFile) {
  auto part = serve(tree(), "GET", "/assets/index-A1.js",
                    {{"Accept-Encoding", "br, gzip"}, {"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(bodyOf(part), kScript.substr(0, 7));
  EXPECT_EQ(header(part, "Content-Encoding"), "<none>");
  EXPECT_EQ(header(part, "Content-Range"), "bytes 0-6/" + std::to_string(kScript.size()));
  EXPECT_EQ(header(part, "ETag"), kScriptTag);
  EXPECT_EQ(header(part, "Vary"), "Accept-Encoding");

  // If-Range holds for the plain file's own tag only; otherwise the whole
  // file comes, in the form the request prefers.
  auto held = serve(tree(), "GET", "/assets/index-A1.js",
                    {{"Accept-Encoding", "br"}, {"Range", "bytes=0-6"}, {"If-Range", "\"5c21\""}});
  EXPECT_EQ(held.status, 206);
  EXPECT_EQ(bodyOf(held), kScript.substr(0, 7));
  // None of these proves that the client's part came from these exact plain bytes: the tag of
  // another form, a weak tag, an outdated tag and a date. The range is dropped and the status is
  // 200, not an error.
  for (const char* other :
       {"\"5c21-br\"", "W/\"5c21\"", "\"old\"", "Sat, 01 Jan 2000 00:00:00 GMT"}) {
    SCOPED_TRACE(other);
    auto whole = serve(tree(), "GET", "/assets/index-A1.js",
                       {{"Accept-Encoding", "br"}, {"Range", "bytes=0-6"}, {"If-Range", other}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(bodyOf(whole), kScriptBr);
  }

  // The plain script has 50 bytes, so a range starting at 999 overlaps nothing.
  auto bad = serve(tree(), "GET", "/assets/index-A1.js",
                   {{"Accept-Encoding", "br"}, {"Range", "bytes=999-"}});
  EXPECT_EQ(bad.status, 416);
}

// If-None-Match compares weakly and a match gives 304 for GET and HEAD but 412 for POST. If-Match
// compares strongly, so W/ in front of the right tag still fails with 412.
TEST(ServeCompressed, PreconditionsCompareTheTagOfTheFormChosen) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"GET", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"5c21-br\""}}, 304},
      {"HEAD", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"5c21-br\""}}, 304},
      {"GET", {{"Accept-Encoding", "br"}, {"If-None-Match", "W/\"5c21-br\""}}, 304},
      {"GET", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"x\", \"5c21-br\""}}, 304},
      {"GET", {{"Accept-Encoding", "br"}, {"If-None-Match", "*"}}, 304},
      {"GET", {{"If-None-Match", "\"5c21\""}}, 304},  // a validator alone is enough
      {"POST", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"5c21-br\""}}, 412},
      // Another form's tag does not stand for this one.
      {"GET", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"5c21\""}}, 200},
      {"GET", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"5c21-br\""}}, 200},
      {"GET", {{"Accept-Encoding", "br"}, {"If-Match", "\"5c21-br\""}}, 200},
      {"GET", {{"Accept-Encoding", "br"}, {"If-Match", "*"}}, 200},
      {"GET", {{"Accept-Encoding", "br"}, {"If-Match", "W/\"5c21-br\""}}, 412},
      {"GET", {{"Accept-Encoding", "br"}, {"If-Match", "\"5c21\""}}, 412},
  };
  for (const auto& c : cases) {
    std::string trace = c.method;
    for (const auto& [k, v] : c.headers) trace += " " + k + ": " + v;
    SCOPED_TRACE(trace);
    auto r = serve(tree(), c.method, "/assets/index-A1.js", c.headers);
    EXPECT_EQ(r.status, c.want);
    // Tag and Vary are expected on 304 and 412 too, not just on the full reply.
    EXPECT_NE(header(r, "ETag"), "<none>");
    EXPECT_EQ(header(r, "Vary"), "Accept-Encoding");
    if (c.want != 200) {
      EXPECT_EQ(bodyOf(r), "");
    }
    // A 304 renews the stored copy, so it repeats the cache policy; having no body, it names no
    // coding.
    if (c.want == 304) {
      EXPECT_EQ(header(r, "Cache-Control"), "public, max-age=31536000, immutable");
      EXPECT_EQ(header(r, "Content-Encoding"), "<none>");
    }
  }
}

// The embedded dashboard through the binary: every compressed form unpacks to
// the plain bytes, and a revalidation with the tag it was given gets 304.
std::string unpack(const std::string& tool, const std::string& bytes) {
  // Stays in scope until the tool has been waited for, so the file is there while it is being
  // read.
  testing::TempDir dir;
  std::string path = dir.write("body", bytes);
  std::string out;
  FILE* p = ::popen((tool + " -dc " + path).c_str(), "r");
  // Failures come back as marker text, so the caller's comparison with the plain bytes fails and
  // shows the cause. popen starts a shell, so a tool that is not installed shows up as a non-zero
  // status from pclose.
  if (p == nullptr) return "<no " + tool + ">";
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return "<" + tool + " failed>";
  return out;
}

TEST(ServeCompressedProgram, EveryFormOfTheEmbeddedFilesUnpacksToThePlainBytes) {
  auto server = testing::startServer("t");
  std::string page = testing::httpGet(server->port, "/").body;
  // The matches point into page, so that string must stay alive and unchanged while they are used.
  std::smatch js, css;
  ASSERT_TRUE(std::regex_search(page, js, std::regex("src=\"(/assets/index-[^\"]+\\.js)\"")));
  ASSERT_TRUE(std::regex_search(page, css, std::regex("href=\"(/assets/index-[^\"]+\\.css)\"")));
  for (std::string target : {std::string("/"), js[1].str(), css[1].str()}) {
    auto plain = testing::httpGet(server->port, target);
    ASSERT_EQ(plain.status, 200);
    // The first is the coding's name in HTTP, the second the command that unpacks it; they differ
    // for brotli.
    for (auto [accept, tool] : {std::pair{"gzip", "gzip"}, std::pair{"br", "brotli"}}) {
      SCOPED_TRACE(target + " " + accept);
      auto packed = testing::httpGet(server->port, target, {{"Accept-Encoding", accept}});
      ASSERT_EQ(packed.status, 200);
      EXPECT_EQ(packed.header("Content-Encoding"), accept);
      EXPECT_LT(packed.body.size(), plain.body.size());
      EXPECT_EQ(unpack(tool, packed.body), plain.body);
      EXPECT_EQ(packed.header("Content-Type"), plain.header("Content-Type"));

      auto tag = packed.header("ETag");
      ASSERT_TRUE(tag);
      // Accept-Encoding has to be repeated, because the tag belongs to that form and would not
      // match another.
      auto again = testing::httpGet(server->port, target,
                                    {{"Accept-Encoding", accept}, {"If-None-Match", *tag}});
      EXPECT_EQ(again.status, 304);
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(again.header("ETag"), tag);
      EXPECT_FALSE(again.header("Content-Length"));
    }
  }
}

}  // namespace
}  // namespace tarnwick::web
