/*
 * Checks the dashboard's file server from its parts up to whole replies: which names are valid,
 * what a tree opens, which paths fall back to the page, how a Range header is parsed, and then the
 * status, headers and body of served requests. Requests go through serve(), which runs one without
 * a socket, over the small tree of fixture() or, in the last test, the files embedded in the
 * program. Trees and replies hold views of the file bytes, so the contents used here have static
 * storage and a response can be examined after its tree is gone.
 */
#include "server/files.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::server {
namespace {

constexpr std::string_view kPage = "<!doctype html><title>T</title><div id=\"root\"></div>\n";
constexpr std::string_view kScript = "console.log('tarnwick');\n";
constexpr std::string_view kStyle = "body{margin:0}\n";
// The length is given because the first byte is a NUL: measured as a C string, the view would be
// empty.
constexpr std::string_view kBinary{"\x00\x01\x02zz", 5};

// Static, since the tree keeps only a view of the text and replies lend it onwards. Its 1000 bytes
// leave room for many one-byte ranges.
const std::string& bigText() {
  static const std::string text(1000, 'x');
  return text;
}

FileTree fixture() {
  FileTree all{
      {"web/dist/index.html", kPage},
      {"web/dist/assets/index-A1.js", kScript},
      {"web/dist/assets/index-B2.css", kStyle},
      {"web/dist/assets/img/logo.svg", "<svg/>"},
      {"web/dist/notes", "just words\n"},
      {"web/dist/blob.bin", kBinary},
      {"web/dist/empty.txt", ""},
      {"web/dist/big.txt", bigText()},
      {"web/other/secret.txt", "secret"},
  };
  auto sub = all.sub("web/dist");
  EXPECT_TRUE(sub.ok());
  // The full tree ends here, but the one returned stays usable because the bytes it views are
  // static.
  return sub.value();
}

// An absent query and an empty one are different inputs; the redirect cases use both.
http::Request request(std::string method, std::string path, std::optional<std::string> query = {}) {
  return testing::makeRequest(std::move(method), std::move(path), std::move(query));
}

// Callers may pass a temporary tree: a lent body points at the file's bytes, not into the tree.
http::Response serve(const FileTree& tree, const http::Request& req) {
  http::Response resp;
  serveDashboard(tree, req, req.path, resp);
  return resp;
}

// A body is either built in `body` or lent through `staticBody`; joining the two gives what the
// client would get, whichever was used.
std::string bodyOf(const http::Response& resp) {
  return resp.body + std::string(resp.staticBody);
}

// The marker sets a missing header apart from one that is present but empty, and Want uses the
// same marker.
std::string header(const http::Response& resp, std::string_view name) {
  return std::string(resp.headers.get(name).value_or("<none>"));
}

// A name is "." or a series of parts joined by single slashes, none of them empty, "." or "..",
// and all of it valid UTF-8. "..." and a backslash are ordinary characters of a part, so both
// pass.
TEST(ValidPath, Cases) {
  struct Case {
    std::string_view name;
    bool want;
  } cases[] = {
      {".", true},
      {"index.html", true},
      {"assets", true},
      {"assets/index-A1.js", true},
      {"a/b/c", true},
      {"...", true},
      {".hidden", true},
      {"a\\b", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"", false},
      {"/", false},
      {"/index.html", false},
      {"assets/", false},
      {"a//b", false},
      {"./a", false},
      {"a/.", false},
      {"a/./b", false},
      {"..", false},
      {"../x", false},
      {"a/../b", false},
      {"\xff", false},
      {"a\xc3", false},             // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(validPath(c.name), c.want) << "name " << c.name;
}

// "assets" opens as a directory because names such as "assets/index-A1.js" run through it. A found
// entry's `name` is only the last part of its path.
TEST(FileTree, OpensFilesAndImplicitDirectories) {
  FileTree tree = fixture();
  auto root = tree.open(".");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->isDir);

  auto page = tree.open("index.html");
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->isDir);
  EXPECT_EQ(page->name, "index.html");
  EXPECT_EQ(page->data.data(), kPage.data());  // a view, not a copy

  auto assets = tree.open("assets");
  ASSERT_TRUE(assets);
  EXPECT_TRUE(assets->isDir);
  auto img = tree.open("assets/img");
  ASSERT_TRUE(img);
  EXPECT_TRUE(img->isDir);
  auto script = tree.open("assets/index-A1.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->name, "index-A1.js");
  EXPECT_EQ(script->data, kScript);

  // These fail for different reasons: "ass" and "assets/index" are prefixes that do not end at a
  // slash, "web" and "other/secret.txt" lie outside the cut-down tree, and names such as "assets/"
  // or "" are not valid at all.
  for (std::string_view missing :
       {"assets/", "/index.html", "ass", "assets/index", "index.htm", "web", "other/secret.txt",
        "../other/secret.txt", "assets/../index.html", "empty.txt/", ""})
    EXPECT_FALSE(tree.open(missing)) << missing;
}

// An ill-formed name is an error, while a well-formed one that matches nothing gives an empty
// tree. A caller therefore cannot learn from ok() alone that a directory exists.
TEST(FileTree, SubRejectsInvalidNamesOnly) {
  FileTree all{{"web/dist/index.html", kPage}};
  auto bad = all.sub("/web/dist");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "sub /web/dist: invalid argument");
  EXPECT_FALSE(all.sub("web/dist/").ok());
  EXPECT_FALSE(all.sub("").ok());

  // "." keeps the whole tree, with names still counted from its root.
  auto whole = all.sub(".");
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole->open("web/dist/index.html"));

  auto none = all.sub("nothing/here");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size(), 0u);
  // "web/di" is a prefix of a name, not a directory.
  auto partial = all.sub("web/di");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->size(), 0u);
}

// A path is kept when what follows its leading slash opens in the tree, and becomes "/" otherwise.
// "/assets" opens as a directory and stays, but "/assets/" leaves the invalid name "assets/" and
// so leads to the page, which is why a directory is never listed.
TEST(SpaPath, FallsBackToTheRootForEveryUnknownName) {
  FileTree tree = fixture();
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/", "/"},
      {"/index.html", "/index.html"},
      {"/assets", "/assets"},
      {"/assets/index-A1.js", "/assets/index-A1.js"},
      {"/login", "/"},
      {"/assets/", "/"},
      {"/assets//index-A1.js", "/"},
      {"/assets/./index-A1.js", "/"},
      {"/x/../index.html", "/"},
      {"//", "/"},
      {"/\xff", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(spaPath(tree, c.in), c.want) << c.in;
}

// What one request gets back: status, the headers that matter, the body.
struct Want {
  int status;
  std::string contentType;  // "<none>" when absent
  std::string body;
  // Only redirects carry a Location, so the other cases can leave this out and still have its
  // absence checked.
  std::string location = "<none>";
};

// The page's protection that every reply of the file server carries.
void expectProtection(const http::Response& resp, const std::string& what) {
  EXPECT_EQ(header(resp, "Content-Security-Policy"),
            "default-src 'self'; base-uri 'none'; object-src 'none'; form-action 'self'; "
            "frame-ancestors 'none'")
      << what;
  EXPECT_EQ(header(resp, "X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(header(resp, "Referrer-Policy"), "no-referrer") << what;
  // No browser may take a file for another type than the one it is sent as.
  EXPECT_EQ(header(resp, "X-Content-Type-Options"), "nosniff") << what;
}

// Checks what all replies in the table share; the headers that depend on the status are left to
// the caller.
void expectReply(const http::Response& resp, const Want& want, const std::string& what) {
  EXPECT_EQ(resp.status, want.status) << what;
  expectProtection(resp, what);
  EXPECT_EQ(header(resp, "Content-Type"), want.contentType) << what;
  EXPECT_EQ(header(resp, "Location"), want.location) << what;
  EXPECT_EQ(bodyOf(resp), want.body) << what;
  // Nothing carries validators or caching rules.
  EXPECT_FALSE(resp.headers.has("Last-Modified")) << what;
  EXPECT_FALSE(resp.headers.has("ETag")) << what;
  EXPECT_FALSE(resp.headers.has("Cache-Control")) << what;
}

// The method makes no difference to these replies: POST and DELETE get the page too. Unknown paths
// get it with status 200, not 404, and so do paths that try to climb out of the tree, so the
// secret file's text never appears. Redirect targets are relative to the request: "/assets/img"
// answers "img/", which a browser resolves to "/assets/img/". A query is carried over, as in
// "./?x=1", but an empty one leaves no "?" behind.
TEST(ServeDashboard, PagesFilesAndRedirects) {
  FileTree tree = fixture();
  const std::string html = "text/html; charset=utf-8";
  const Want page{200, html, std::string(kPage)};
  struct Case {
    std::string method, path;
    std::optional<std::string> query;
    Want want;
  } cases[] = {
      {"GET", "/", {}, page},
      {"GET", "/login", {}, page},
      {"GET", "/services", {}, page},
      {"GET", "/a/b/c", {}, page},
      {"GET", "/assets/missing.js", {}, page},
      {"GET", "/login/", {}, page},
      {"GET", "/assets/", {}, page},
      {"GET", "/assets/img/", {}, page},
      {"GET", "/assets/index-A1.js/", {}, page},
      {"GET", "/../web/other/secret.txt", {}, page},
      {"GET", "/other/secret.txt", {}, page},
      {"GET", "/\xff\xfe", {}, page},
      {"GET", "/login", "next=/x", page},
      {"POST", "/login", {}, page},
      {"DELETE", "/", {}, page},
      {"GET", "/index.html", {}, {301, "<none>", "", "./"}},
      {"GET", "/index.html", "x=1", {301, "<none>", "", "./?x=1"}},
      {"GET", "/index.html", "", {301, "<none>", "", "./"}},
      {"POST", "/index.html", {}, {301, "<none>", "", "./"}},
      {"GET", "/assets", {}, {301, "<none>", "", "assets/"}},
      {"GET", "/assets", "v=2", {301, "<none>", "", "assets/?v=2"}},
      {"GET", "/assets/img", {}, {301, "<none>", "", "img/"}},
      {"GET",
       "/assets/index-A1.js",
       {},
       {200, "text/javascript; charset=utf-8", std::string(kScript)}},
      {"PUT",
       "/assets/index-A1.js",
       {},
       {200, "text/javascript; charset=utf-8", std::string(kScript)}},
      {"GET", "/assets/index-B2.css", {}, {200, "text/css; charset=utf-8", std::string(kStyle)}},
      {"GET", "/assets/img/logo.svg", {}, {200, "image/svg+xml", "<svg/>"}},
      {"GET", "/notes", {}, {200, "text/plain; charset=utf-8", "just words\n"}},
      {"GET", "/blob.bin", {}, {200, "application/octet-stream", std::string(kBinary)}},
      {"GET", "/empty.txt", {}, {200, "text/plain; charset=utf-8", ""}},
  };
  for (const auto& c : cases) {
    auto resp = serve(tree, request(c.method, c.path, c.query));
    const std::string what = c.method + " " + c.path + (c.query ? "?" + *c.query : "");
    expectReply(resp, c.want, what);
    // A whole file announces its length and that ranges are accepted; a redirect must not claim
    // the latter.
    if (c.want.status == 200) {
      EXPECT_EQ(header(resp, "Accept-Ranges"), "bytes") << what;
      EXPECT_EQ(header(resp, "Content-Length"), std::to_string(c.want.body.size())) << what;
    } else {
      EXPECT_FALSE(resp.headers.has("Accept-Ranges")) << what;
    }
  }
}

// These replies leave the normal path early, by error, redirect or precondition, and must carry
// the protection headers all the same.
TEST(ServeDashboard, ErrorsAndConditionalRepliesCarryTheProtectionToo) {
  FileTree tree = fixture();
  auto withHeader = [](std::string method, std::string name, std::string value) {
    auto req = request(std::move(method), "/assets/index-A1.js");
    req.headers.add(std::move(name), std::move(value));
    return req;
  };
  // The responses are computed while the table is built, so the loop below only inspects them.
  struct Case {
    std::string what;
    http::Response resp;
    int status;
  } cases[] = {
      {"no page at all", serve(FileTree{}, request("GET", "/")), 404},
      {"HEAD of a directory", serve(tree, request("HEAD", "/assets")), 301},
      {"a range past the end", serve(tree, withHeader("GET", "Range", "bytes=100000-")), 416},
      {"If-None-Match *", serve(tree, withHeader("GET", "If-None-Match", "*")), 304},
      {"If-Match of a tag", serve(tree, withHeader("GET", "If-Match", "\"a\"")), 412},
      {"one range", serve(tree, withHeader("GET", "Range", "bytes=0-1")), 206},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.resp.status, c.status) << c.what;
    expectProtection(c.resp, c.what);
  }
}

// Compares the complete list of names, so an added, missing or moved header fails here even if its
// value is right.
TEST(ServeDashboard, TheProtectionComesBeforeTheFileHeadersWhoseOrderStays) {
  auto resp = serve(fixture(), request("GET", "/"));
  std::vector<std::string> names;
  for (const auto& f : resp.headers.fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Security-Policy", "X-Frame-Options",
                                             "Referrer-Policy", "X-Content-Type-Options",
                                             "Content-Type", "Accept-Ranges", "Content-Length"}));
}

// Equal data pointers prove that the reply views the original bytes; comparing contents alone
// would also pass for a copy. The tree is a temporary and already gone when they are compared.
TEST(ServeDashboard, LendsFileBytesWithoutCopying) {
  auto resp = serve(fixture(), request("GET", "/"));
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(resp.staticBody.data(), kPage.data());
  EXPECT_EQ(resp.staticBody.size(), kPage.size());
}

// Content-Length is that of the body a GET would bring, 15 bytes for the stylesheet, though none
// is sent. The same holds for the fallback page, and a redirect keeps its Location.
TEST(ServeDashboard, HeadGetsTheHeadersOnly) {
  FileTree tree = fixture();
  auto resp = serve(tree, request("HEAD", "/assets/index-B2.css"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(header(resp, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(header(resp, "Content-Length"), std::to_string(kStyle.size()));
  EXPECT_EQ(bodyOf(resp), "");

  auto page = serve(tree, request("HEAD", "/login"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "Content-Length"), std::to_string(kPage.size()));
  EXPECT_EQ(bodyOf(page), "");

  auto redirect = serve(tree, request("HEAD", "/assets"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(header(redirect, "Location"), "assets/");
}

// Serves one request with the given Range header; by default a GET of the page, which is 53 bytes
// long.
http::Response serveRange(std::string_view range, std::string method = "GET",
                          std::string path = "/") {
  auto req = request(std::move(method), std::move(path));
  req.headers.add("Range", std::string(range));
  return serve(fixture(), req);
}

// A ByteRange is a start and a length, while the header names first and last byte: "bytes=8-100"
// of 10 bytes is clipped to {8, 2}, and the suffix "-3" becomes {7, 3}. Ranges beyond the end are
// dropped as long as another one fits; if none fits the kind is noOverlap. A single malformed
// range makes the whole header invalid, even after one that merely misses the file, as in
// "bytes=10-,5-1".
TEST(ParseRange, Cases) {
  using K = RangeParse::Kind;
  // Some accepted forms are easy to break: blanks and empty list items are skipped, a plus sign is
  // allowed, and "bytes=" gives the kind `ranges` with an empty list. The largest signed 64-bit
  // number is still read and clipped, whereas twenty nines overflow and count as malformed.
  struct Case {
    std::string_view header;
    std::size_t size;
    K kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"", 10, K::none, {}},
      {"bytes=0-4", 10, K::ranges, {{0, 5}}},
      {"bytes=5-", 10, K::ranges, {{5, 5}}},
      {"bytes=-3", 10, K::ranges, {{7, 3}}},
      {"bytes=-30", 10, K::ranges, {{0, 10}}},
      {"bytes=8-100", 10, K::ranges, {{8, 2}}},
      {"bytes=9-9", 10, K::ranges, {{9, 1}}},
      {"bytes= 0 - 1 , ,2-3 ", 10, K::ranges, {{0, 2}, {2, 2}}},
      {"bytes=+1-+2", 10, K::ranges, {{1, 2}}},
      {"bytes=0-1,10-,3-4", 10, K::ranges, {{0, 2}, {3, 2}}},
      {"bytes=", 10, K::ranges, {}},
      {"bytes=,", 10, K::ranges, {}},
      {"bytes=10-", 10, K::noOverlap, {}},
      {"bytes=10-20,11-", 10, K::noOverlap, {}},
      {"bytes=-0", 10, K::noOverlap, {}},
      {"bytes=0-", 0, K::noOverlap, {}},
      {"bytes=-5", 0, K::noOverlap, {}},
      {"bytes", 10, K::invalid, {}},
      {"Bytes=0-1", 10, K::invalid, {}},
      {"pages=0-1", 10, K::invalid, {}},
      {"bytes=1", 10, K::invalid, {}},
      {"bytes=-", 10, K::invalid, {}},
      {"bytes=--5", 10, K::invalid, {}},
      {"bytes=-x", 10, K::invalid, {}},
      {"bytes=a-b", 10, K::invalid, {}},
      {"bytes=5-1", 10, K::invalid, {}},
      {"bytes=1--5", 10, K::invalid, {}},
      {"bytes=0-1,x", 10, K::invalid, {}},
      {"bytes=10-,5-1", 10, K::invalid, {}},
      {"bytes=99999999999999999999-", 10, K::invalid, {}},
      {"bytes=0-99999999999999999999", 10, K::invalid, {}},
      {"bytes=0-9223372036854775807", 10, K::ranges, {{0, 10}}},
  };
  for (const auto& c : cases) {
    auto got = parseRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

// Content-Range names the last byte inclusively, hence the `- 1`: "bytes=-6" of the 53-byte page
// starts at 47 and is reported as "bytes 47-52/53". In the final case the second range misses the
// file and is dropped, so the one that is left is answered plainly, not as multipart.
TEST(ServeDashboard, OneRangeGetsPartialContent) {
  const std::string size = std::to_string(kPage.size());
  struct Case {
    std::string_view range;
    std::size_t start, length;
  } cases[] = {
      {"bytes=0-4", 0, 5},
      {"bytes=-6", kPage.size() - 6, 6},
      {"bytes=10-", 10, kPage.size() - 10},
      {"bytes=3-100000", 3, kPage.size() - 3},
      {"bytes=0-1,100000-", 0, 2},
  };
  for (const auto& c : cases) {
    auto resp = serveRange(c.range);
    EXPECT_EQ(resp.status, 206) << c.range;
    EXPECT_EQ(bodyOf(resp), kPage.substr(c.start, c.length)) << c.range;
    EXPECT_EQ(header(resp, "Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                                 std::to_string(c.start + c.length - 1) + "/" +
                                                 size)
        << c.range;
    EXPECT_EQ(header(resp, "Content-Length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(header(resp, "Content-Type"), "text/html; charset=utf-8") << c.range;
    EXPECT_EQ(header(resp, "Accept-Ranges"), "bytes") << c.range;
  }

  // Ranges hold for every method and for the fallback page.
  auto post = serveRange("bytes=0-2", "POST", "/login");
  EXPECT_EQ(post.status, 206);
  EXPECT_EQ(bodyOf(post), kPage.substr(0, 3));

  // HEAD reports the length of the part, not of the page.
  auto head = serveRange("bytes=0-2", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(header(head, "Content-Length"), "3");
  EXPECT_EQ(bodyOf(head), "");
}

TEST(ServeDashboard, SeveralRangesGetMultipartByteranges) {
  auto resp = serveRange("bytes=0-1,-3", "GET", "/assets/index-A1.js");
  ASSERT_EQ(resp.status, 206);
  const std::string ctype = header(resp, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
  // The boundary differs between replies, so it is read back from the header and the expected body
  // is built around it.
  const std::string boundary = ctype.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // In a multipart reply each part states its own range, so the reply as a whole must not.
  EXPECT_FALSE(resp.headers.has("Content-Range"));

  const std::string size = std::to_string(kScript.size());
  const std::size_t tail = kScript.size() - 3;
  // Each part is a delimiter line, its two headers, a blank line and the bytes. A line break comes
  // before every delimiter but the first, and the last one ends in "--". For this 25-byte script
  // the second part is "bytes 22-24/25".
  const std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-1/" + size +
                           "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" +
                           std::string(kScript.substr(0, 2)) + "\r\n--" + boundary +
                           "\r\nContent-Range: bytes " + std::to_string(tail) + "-" +
                           std::to_string(kScript.size() - 1) + "/" + size +
                           "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" +
                           std::string(kScript.substr(tail)) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(bodyOf(resp), want);
  // The length counts delimiters and part headers too, not just the five bytes asked for.
  EXPECT_EQ(header(resp, "Content-Length"), std::to_string(want.size()));

  // A fresh boundary each time.
  auto again = serveRange("bytes=0-1,-3", "GET", "/assets/index-A1.js");
  EXPECT_NE(header(again, "Content-Type"), ctype);

  auto head = serveRange("bytes=0-1,-3", "HEAD", "/assets/index-A1.js");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(bodyOf(head), "");
  // This reply has a boundary of its own, yet the lengths can be compared because boundaries have
  // a fixed width.
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(want.size()));
}

TEST(ServeDashboard, UnsatisfiableAndMalformedRangesGet416) {
  const std::string size = std::to_string(kPage.size());
  for (std::string_view range : {"bytes=100000-", "bytes=100000-200000,100001-", "bytes=-0"}) {
    auto resp = serveRange(range);
    EXPECT_EQ(resp.status, 416) << range;
    EXPECT_EQ(header(resp, "Content-Range"), "bytes */" + size) << range;
    EXPECT_EQ(bodyOf(resp), "invalid range: failed to overlap\n") << range;
    EXPECT_EQ(header(resp, "Content-Type"), "text/plain; charset=utf-8") << range;
    EXPECT_EQ(header(resp, "X-Content-Type-Options"), "nosniff") << range;
    // This reply leaves Content-Length unset, unlike those that carry file content.
    EXPECT_FALSE(resp.headers.has("Content-Length")) << range;
  }
  for (std::string_view range : {"bytes=5-1", "bytes", "items=0-1", "bytes=a-", "bytes=0-1,z"}) {
    auto resp = serveRange(range);
    EXPECT_EQ(resp.status, 416) << range;
    EXPECT_FALSE(resp.headers.has("Content-Range")) << range;
    EXPECT_EQ(bodyOf(resp), "invalid range\n") << range;
    EXPECT_EQ(header(resp, "Content-Type"), "text/plain; charset=utf-8") << range;
    EXPECT_EQ(header(resp, "X-Content-Type-Options"), "nosniff") << range;
  }
  // HEAD keeps the status but loses the error text.
  auto head = serveRange("bytes=100000-", "HEAD");
  EXPECT_EQ(head.status, 416);
  EXPECT_EQ(bodyOf(head), "");
}

// "bytes=0-0,1-1,..." with n one-byte ranges.
std::string oneByteRanges(std::size_t n) {
  std::string out = "bytes=";
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  return out;
}

// The file is sent whole, with status 200, when the ranges add up to more than its size or are too
// many. For the 53-byte page "bytes=0-20,10-" asks for 21 + 43 = 64 bytes, and "bytes=-50,-50" for
// 100.
TEST(ServeDashboard, RangesNotWorthHonouringGetTheWholeFile) {
  // Ranges adding up to more than the file.
  for (std::string_view range : {"bytes=0-,0-", "bytes=0-20,10-", "bytes=-50,-50"}) {
    auto resp = serveRange(range);
    EXPECT_EQ(resp.status, 200) << range;
    EXPECT_EQ(bodyOf(resp), kPage) << range;
    EXPECT_FALSE(resp.headers.has("Content-Range")) << range;
  }
  // More ranges than the cap, though they would fit the file.
  ASSERT_LT(maxRanges + 1, bigText().size());
  // The ranges together are smaller than the file, so only their number can be the reason for the
  // whole reply.
  auto many = serveRange(oneByteRanges(maxRanges + 1), "GET", "/big.txt");
  EXPECT_EQ(many.status, 200);
  EXPECT_EQ(bodyOf(many), bigText());
  EXPECT_EQ(many.body, "");  // lent, not built
  // 5000 ranges of one byte exceed both the file's 1000 bytes and, given the check above, the cap.
  // The list also ends in a comma.
  std::string thousands = "bytes=";
  for (int i = 0; i < 5000; ++i) thousands += "0-0,";
  EXPECT_EQ(serveRange(thousands, "GET", "/big.txt").status, 200);

  // Exactly the cap is still served in parts.
  auto atCap = serveRange(oneByteRanges(maxRanges), "GET", "/big.txt");
  EXPECT_EQ(atCap.status, 206);
  EXPECT_TRUE(header(atCap, "Content-Type").starts_with("multipart/byteranges; boundary="));

  // An empty file answers any range with itself.
  auto empty = serveRange("bytes=0-", "GET", "/empty.txt");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(header(empty, "Content-Length"), "0");
}

// If-Range asks for the ranges only if the file is unchanged. These files have neither a tag nor a
// date to compare with, so the condition cannot hold and GET and HEAD get the whole page.
TEST(ServeDashboard, IfRangeDropsTheRangesOfGetAndHead) {
  for (std::string method : {"GET", "HEAD"}) {
    auto req = request(method, "/");
    req.headers.add("Range", "bytes=0-4");
    req.headers.add("If-Range", "\"some-tag\"");
    auto resp = serve(fixture(), req);
    EXPECT_EQ(resp.status, 200) << method;
    EXPECT_EQ(header(resp, "Content-Length"), std::to_string(kPage.size())) << method;
  }
  // The date form of If-Range fails just as the tag form does.
  auto req = request("GET", "/");
  req.headers.add("Range", "bytes=0-4");
  req.headers.add("If-Range", "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(serve(fixture(), req).status, 200);

  // Other methods ignore If-Range.
  auto post = request("POST", "/");
  post.headers.add("Range", "bytes=0-4");
  post.headers.add("If-Range", "\"some-tag\"");
  EXPECT_EQ(serve(fixture(), post).status, 206);
}

// Since the files have no entity tag, a named tag matches nothing and only "*" matches. A match
// under If-None-Match gives 304 to GET and HEAD but 412 to POST; under If-Match it is the lack of
// a match that gives 412, for either method. A "*" counts anywhere in the list, after empty items
// too. The date conditions have nothing to be compared with and change nothing.
TEST(ServeDashboard, PreconditionsWithoutEntityTags) {
  struct Case {
    std::string method, name, value;
    int want;
  } cases[] = {
      {"GET", "If-None-Match", "*", 304},
      {"HEAD", "If-None-Match", "*", 304},
      {"POST", "If-None-Match", "*", 412},
      {"GET", "If-None-Match", "\"a\", W/\"b\"", 200},
      {"GET", "If-None-Match", "\"a\", *", 304},
      {"GET", "If-Match", "\"a\"", 412},
      {"POST", "If-Match", "\"a\"", 412},
      {"GET", "If-Match", "*", 200},
      {"GET", "If-Match", " , \"a\", *", 200},
      {"GET", "If-Match", "garbage", 412},
      {"GET", "If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT", 200},
      {"GET", "If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:05 GMT", 200},
  };
  for (const auto& c : cases) {
    auto req = request(c.method, "/assets/index-A1.js");
    req.headers.add(c.name, c.value);
    auto resp = serve(fixture(), req);
    const std::string what = c.method + " " + c.name + ": " + c.value;
    EXPECT_EQ(resp.status, c.want) << what;
    // Neither 304 nor 412 describes a body, so the type and length of the file must be gone as
    // well.
    if (c.want != 200) {
      EXPECT_EQ(bodyOf(resp), "") << what;
      EXPECT_FALSE(resp.headers.has("Content-Type")) << what;
      EXPECT_FALSE(resp.headers.has("Content-Length")) << what;
    }
  }
}

// Runs the server over the real files: the page at "/" and at an unknown path, the redirect of the
// assets directory, then each asset in turn.
TEST(ServeDashboard, TheEmbeddedDashboard) {
  auto tree = FileTree::embedded().sub("web/dist");
  ASSERT_TRUE(tree.ok());
  auto index = tree->open("index.html");
  ASSERT_TRUE(index);
  auto assets = tree->open("assets");
  ASSERT_TRUE(assets);
  EXPECT_TRUE(assets->isDir);

  auto page = serve(*tree, request("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  expectProtection(page, "/");
  EXPECT_EQ(bodyOf(page), index->data);
  EXPECT_EQ(bodyOf(serve(*tree, request("GET", "/services"))), index->data);
  EXPECT_EQ(serve(*tree, request("GET", "/assets")).status, 301);

  int scripts = 0, styles = 0;
  for (const auto& file : web::embeddedFiles()) {
    std::string_view path = file.path;
    ASSERT_TRUE(path.starts_with("web/dist/")) << path;
    // Takes off "web/dist" but leaves the slash after it, so "web/dist/assets/x.js" becomes
    // "/assets/x.js": both the path to request and the text to look for in the page.
    path.remove_prefix(std::string_view("web/dist").size());
    // Files outside assets are skipped; index.html, for one, would answer with a redirect instead
    // of its bytes.
    if (!path.starts_with("/assets/")) continue;
    auto resp = serve(*tree, request("GET", std::string(path)));
    EXPECT_EQ(resp.status, 200) << path;
    // Comparing with the embedded bytes also shows that the path did not fall back to the page,
    // which would have status 200 too.
    EXPECT_EQ(bodyOf(resp), file.data) << path;
    expectProtection(resp, std::string(path));
    if (path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(header(resp, "Content-Type"), "text/javascript; charset=utf-8");
    } else if (path.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(header(resp, "Content-Type"), "text/css; charset=utf-8");
    }
    // The page refers to each asset by its root-absolute path.
    EXPECT_NE(index->data.find(path), std::string_view::npos) << path;
  }
  // The main script and the small one that sends the page's first requests.
  EXPECT_EQ(scripts, 2);
  // An exact count, so a stylesheet added to the assets or missing from them fails here.
  EXPECT_EQ(styles, 1);
}

}  // namespace
}  // namespace tarnwick::server
