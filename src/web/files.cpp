#include "web/files.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <tuple>

#include "http/path.hpp"
#include "util/utf8.hpp"
#include "web/encoding.hpp"
#include "web/ranges.hpp"

namespace tarnwick::web {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

std::string_view lastElement(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The last element of a path, trailing slashes ignored; "." for "" and "/" for "/".
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  return lastElement(p);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The extension of a file name, from its last dot ("" when none).
std::string_view extension(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0 && name[i] != '/';)
    if (name[i] == '.') return name.substr(i);
  return {};
}

std::string_view typeByExtension(std::string_view ext) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string lower = lowerAscii(ext);
  for (const auto& t : kTypes)
    if (t.ext == lower) return t.type;
  return {};
}

// Files of no known extension: text when the first 512 bytes hold no
// control bytes but tab, line feed, form feed, carriage return and escape.
std::string_view sniffType(std::string_view data) {
  for (char ch : data.substr(0, 512)) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  out.reserve(60);
  while (out.size() < 60) {
    auto v = rd();
    for (int k = 0; k < 8 && out.size() < 60; ++k, v >>= 4) out += kHex[v & 0xF];
  }
  return out;
}

std::string contentRange(const ByteRange& r, std::size_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string contentType(std::string_view name, std::string_view data) {
  std::string ctype(typeByExtension(extension(name)));
  if (ctype.empty()) ctype = sniffType(data);
  return ctype;
}

// The page holds a token worth root: it runs only its own script and style
// sheet, talks only to its own origin, is never framed or named in a
// Referer, and no file of it is read as another type than it is sent as.
void protect(http::Headers& h) {
  h.set("Content-Security-Policy",
        "default-src 'self'; base-uri 'none'; object-src 'none'; form-action 'self'; "
        "frame-ancestors 'none'");
  h.set("X-Frame-Options", "DENY");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Content-Type-Options", "nosniff");
}

// The protecting lines, prepared once. Most replies give way to a file's
// prepared lines, which begin with them: set one by one, they would be work
// thrown away.
const http::PreparedHeaders& protectingLines() {
  static const http::PreparedHeaders kLines = [] {
    http::Headers h;
    protect(h);
    return http::PreparedHeaders(h);
  }();
  return kLines;
}

// What comes with one form of a file that has an entity tag.
void setValidators(http::Headers& h, std::string_view tag, bool immutable) {
  h.set("Vary", "Accept-Encoding");
  h.set("ETag", tag);
  h.set("Cache-Control", immutable ? "public, max-age=31536000, immutable" : "no-cache");
}

// The lines of a whole form: its type, its coding (none for the file itself)
// and its length.
void setWhole(http::Headers& h, std::string_view ctype, Coding coding, std::size_t size) {
  h.set("Content-Type", ctype);
  if (coding != Coding::Identity) h.set("Content-Encoding", codingName(coding));
  h.set("Accept-Ranges", "bytes");
  h.set("Content-Length", std::to_string(size));
}

std::string_view form(const EmbeddedFile& f, Coding c) {
  return c == Coding::Gzip ? f.gzip : c == Coding::Brotli ? f.brotli : f.data;
}

}  // namespace

// Made with the same setters as the replies made per request, so that a
// prepared reply is the same bytes.
struct PreparedFile {
  http::PreparedHeaders plain;  // the whole file, to a request that negotiates nothing
  // By coding (identity, gzip, brotli), then whether cached for good: the
  // lines of a conditional reply (304, 412), and of the whole form.
  std::array<std::array<http::PreparedHeaders, 2>, 3> validators, whole;
  std::array<std::string, 3> tags;  // each form's entity tag
};

namespace {

std::unique_ptr<const PreparedFile> prepareLines(const EmbeddedFile& f, const std::string& ctype) {
  auto p = std::make_unique<PreparedFile>();
  http::Headers h;
  protect(h);
  setWhole(h, ctype, Coding::Identity, f.data.size());
  p->plain = http::PreparedHeaders(h);
  if (f.etag.empty()) return p;
  for (Coding c : {Coding::Identity, Coding::Gzip, Coding::Brotli}) {
    if (form(f, c).empty() && c != Coding::Identity) continue;
    const auto ci = static_cast<std::size_t>(c);
    p->tags[ci] = codingTag(f.etag, c);
    for (bool immutable : {false, true}) {
      h.clear();
      protect(h);
      setValidators(h, p->tags[ci], immutable);
      p->validators[ci][immutable] = http::PreparedHeaders(h);
      setWhole(h, ctype, c, form(f, c).size());
      p->whole[ci][immutable] = http::PreparedHeaders(h);
    }
  }
  return p;
}

// Replies borrow the prepared lines as they borrow the file's bytes, so the
// lines live as long as the program, as the bytes do: made once for each
// distinct set of lines (they depend on the type, the tag and the sizes
// only), and kept.
const PreparedFile* prepare(const EmbeddedFile& f) {
  const std::string ctype = contentType(f.path, f.data);
  using Key = std::tuple<std::string, std::string, std::size_t, std::size_t, std::size_t>;
  Key key{ctype, std::string(f.etag), f.data.size(), f.gzip.size(), f.brotli.size()};
  static std::mutex mu;
  static std::map<Key, std::unique_ptr<const PreparedFile>> made;
  std::lock_guard lock(mu);
  auto& slot = made[key];
  if (!slot) slot = prepareLines(f, ctype);
  return slot.get();
}

// A whole form: its prepared lines, and its bytes unless the request is a HEAD.
void serveWhole(const http::Request& req, http::Response& resp, const http::PreparedHeaders& lines,
                std::string_view body) {
  resp.headers.lend(lines);
  resp.writeHeader(200);
  if (req.method != "HEAD") resp.staticBody = body;
}

bool isGetOrHead(const http::Request& req) {
  return req.method == "GET" || req.method == "HEAD";
}

// A plain-text error reply; a HEAD gets its length only.
void fileError(const http::Request& req, http::Response& resp, std::string_view text, int code) {
  http::writeError(resp, text, code);
  if (req.method == "HEAD") http::omitBody(resp);
}

// The reply keeps the request's query on the file server's relative redirects.
void localRedirect(const http::Request& req, http::Response& resp, std::string location) {
  if (!req.query.empty()) {
    location += '?';
    location += req.query;
  }
  resp.headers.set("Location", std::move(location));
  resp.writeHeader(301);
}

enum class Cond { None, Yes, No };

// Without entity tags (tagListMatches of an empty tag) a list matches only
// through "*".
Cond checkIfMatch(const http::Request& req) {
  auto v = req.headers.get("If-Match");
  if (!v || v->empty()) return Cond::None;
  return tagListMatches(*v, {}, false) ? Cond::Yes : Cond::No;
}

Cond checkIfNoneMatch(const http::Request& req) {
  auto v = req.headers.get("If-None-Match");
  if (!v || v->empty()) return Cond::None;
  return tagListMatches(*v, {}, true) ? Cond::No : Cond::Yes;
}

// Without entity tag or modification time an If-Range never holds, so it turns
// a GET's range request into a request for the whole file.
bool ifRangeFails(const http::Request& req) {
  if (!isGetOrHead(req)) return false;
  auto v = req.headers.get("If-Range");
  return v && !v->empty();
}

// The file's own bytes, whole or the ranges asked for.
void serveBytes(const http::Request& req, http::Response& resp, std::string_view name,
                std::string_view data, std::string_view rangeHeader);

// A file with an entity tag, asked for by a request that can use what comes
// with one: its forms, validators and caching headers.
bool negotiates(const http::Request& req, const FileTree::Entry& file) {
  if (file.etag.empty()) return false;
  for (const char* h : {"Accept-Encoding", "If-None-Match", "If-Match", "If-Range"})
    if (req.headers.has(h)) return true;
  return false;
}

// An If-Range holds when it names the file's own tag (the form a range is cut from).
bool ifRangeHolds(const http::Request& req, const FileTree::Entry& file) {
  if (!isGetOrHead(req)) return true;
  auto v = req.headers.get("If-Range");
  if (!v || v->empty()) return true;
  std::string_view t = http::trimSpace(*v);
  return !t.starts_with("W/") && t == file.etag;
}

void serveNegotiated(const http::Request& req, http::Response& resp, const FileTree::Entry& file,
                     bool immutable);

void serveContent(const http::Request& req, http::Response& resp, const FileTree::Entry& file,
                  bool immutable) {
  if (negotiates(req, file)) {
    serveNegotiated(req, resp, file, immutable);
    return;
  }
  // Preconditions: If-Unmodified-Since and If-Modified-Since never apply
  // without a modification time.
  if (checkIfMatch(req) == Cond::No) {
    resp.writeHeader(412);
    return;
  }
  if (checkIfNoneMatch(req) == Cond::No) {
    resp.writeHeader(isGetOrHead(req) ? 304 : 412);
    return;
  }
  std::string_view rangeHeader = req.headers.get("Range").value_or("");
  if (!rangeHeader.empty() && ifRangeFails(req)) rangeHeader = {};
  if (rangeHeader.empty()) {
    serveWhole(req, resp, file.prepared->plain, file.data);
    return;
  }
  serveBytes(req, resp, file.name, file.data, rangeHeader);
}

void serveNegotiated(const http::Request& req, http::Response& resp, const FileTree::Entry& file,
                     bool immutable) {
  std::string_view rangeHeader = req.headers.get("Range").value_or("");
  if (!rangeHeader.empty() && !ifRangeHolds(req, file)) rangeHeader = {};
  // Ranges count bytes of the file itself, so a range request gets it plain.
  Coding coding = Coding::Identity;
  if (rangeHeader.empty())
    coding = chooseCoding(req.headers.get("Accept-Encoding").value_or(""), !file.gzip.empty(),
                          !file.brotli.empty());
  const PreparedFile& prepared = *file.prepared;
  const auto ci = static_cast<std::size_t>(coding);
  const std::string_view tag = prepared.tags[ci];
  resp.headers.lend(prepared.validators[ci][immutable]);

  if (auto v = req.headers.get("If-Match"); v && !v->empty() && !tagListMatches(*v, tag, false)) {
    resp.writeHeader(412);
    return;
  }
  if (auto v = req.headers.get("If-None-Match");
      v && !v->empty() && tagListMatches(*v, tag, true)) {
    resp.writeHeader(isGetOrHead(req) ? 304 : 412);
    return;
  }
  if (coding == Coding::Identity && !rangeHeader.empty()) {
    serveBytes(req, resp, file.name, file.data, rangeHeader);
    return;
  }
  serveWhole(req, resp, prepared.whole[ci][immutable],
             coding == Coding::Gzip     ? file.gzip
             : coding == Coding::Brotli ? file.brotli
                                        : file.data);
}

void serveBytes(const http::Request& req, http::Response& resp, std::string_view name,
                std::string_view data, std::string_view rangeHeader) {
  const std::string ctype = contentType(name, data);
  resp.headers.set("Content-Type", ctype);

  const std::size_t size = data.size();

  RangeParse parsed = parseRange(rangeHeader, size);
  switch (parsed.kind) {
    case RangeParse::Kind::None:
    case RangeParse::Kind::Ranges:
      break;
    case RangeParse::Kind::NoOverlap:
      if (size == 0) {
        // An empty file answers a range request with itself, not an error.
        parsed.ranges.clear();
        break;
      }
      resp.headers.set("Content-Range", "bytes */" + std::to_string(size));
      fileError(req, resp, "invalid range: failed to overlap", 416);
      return;
    case RangeParse::Kind::Invalid:
      fileError(req, resp, "invalid range", 416);
      return;
  }

  // Ranges that add up to more than the file, or too many of them, are not
  // worth honouring: the whole file is cheaper for both sides.
  std::size_t total = 0;
  for (const auto& r : parsed.ranges) total += r.length;
  if (total > size || parsed.ranges.size() > kMaxRanges) parsed.ranges.clear();

  int code = 200;
  std::string_view body = data;
  std::string multipart;
  if (parsed.ranges.size() == 1) {
    const auto& r = parsed.ranges.front();
    body = data.substr(r.start, r.length);
    code = 206;
    resp.headers.set("Content-Range", contentRange(r, size));
  } else if (parsed.ranges.size() > 1) {
    std::string boundary = randomBoundary();
    for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
      const auto& r = parsed.ranges[i];
      multipart += i == 0 ? "--" : "\r\n--";
      multipart += boundary;
      multipart += "\r\nContent-Range: " + contentRange(r, size);
      multipart += "\r\nContent-Type: " + ctype + "\r\n\r\n";
      multipart.append(data.substr(r.start, r.length));
    }
    multipart += "\r\n--" + boundary + "--\r\n";
    code = 206;
    resp.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  resp.headers.set("Accept-Ranges", "bytes");
  resp.headers.set("Content-Length",
                   std::to_string(parsed.ranges.size() > 1 ? multipart.size() : body.size()));
  resp.writeHeader(code);
  if (req.method == "HEAD") return;
  if (parsed.ranges.size() > 1)
    resp.body = std::move(multipart);
  else
    resp.staticBody = body;
}

}  // namespace

bool validPath(std::string_view name) {
  if (!util::validUtf8(name)) return false;
  if (name == ".") return true;
  for (;;) {
    std::size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

FileTree::FileTree(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
  for (const auto& f : files_) prepared_.push_back(prepare(f));
}

FileTree::FileTree(std::initializer_list<EmbeddedFile> files)
    : FileTree(std::span<const EmbeddedFile>(files.begin(), files.size())) {}

FileTree FileTree::embedded() {
  return FileTree(embeddedFiles());
}

Result<FileTree> FileTree::sub(std::string_view dir) const {
  if (!validPath(dir)) return Error("sub " + std::string(dir) + ": invalid argument");
  if (dir == ".") return *this;
  FileTree out;
  std::string prefix = std::string(dir) + "/";
  for (std::size_t i = 0; i < files_.size(); ++i)
    if (files_[i].path.starts_with(prefix)) {
      out.files_.push_back(files_[i]);
      out.files_.back().path = files_[i].path.substr(prefix.size());
      out.prepared_.push_back(prepared_[i]);
    }
  return out;
}

std::optional<FileTree::Entry> FileTree::open(std::string_view name) const {
  if (!validPath(name)) return std::nullopt;
  if (name == ".") return Entry{true, ".", {}};
  auto byPath = [](const EmbeddedFile& f, std::string_view p) { return f.path < p; };
  auto it = std::lower_bound(files_.begin(), files_.end(), name, byPath);
  if (it != files_.end() && it->path == name)
    return Entry{false,
                 lastElement(name),
                 it->data,
                 it->gzip,
                 it->brotli,
                 it->etag,
                 prepared_[static_cast<std::size_t>(it - files_.begin())]};
  // A directory is any proper prefix of a file path that ends at a slash; the
  // first path at or after "name/" tells whether there is one.
  std::string prefix = std::string(name) + "/";
  it = std::lower_bound(it, files_.end(), std::string_view(prefix), byPath);
  if (it != files_.end() && it->path.starts_with(prefix)) return Entry{true, lastElement(name), {}};
  return std::nullopt;
}

namespace {
std::string_view spaView(const FileTree& tree, std::string_view decodedPath) {
  if (decodedPath == "/") return "/";
  std::string_view name = decodedPath;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (!tree.open(name)) return "/";
  return decodedPath;
}
}  // namespace

std::string spaPath(const FileTree& tree, std::string_view decodedPath) {
  return std::string(spaView(tree, decodedPath));
}

void serveDashboard(const FileTree& tree, const http::Request& req, std::string_view decodedPath,
                    http::Response& resp) {
  // First, so that every reply below carries them (the prepared lines of a
  // file's replies begin with them too); the reply is a fresh one.
  resp.headers.lend(protectingLines());
  // The path served and its clean name; copies only for a path that needs changing.
  std::string ownUrl, ownName;
  std::string_view url = spaView(tree, decodedPath);
  if (!url.starts_with('/')) {
    ownUrl = "/" + std::string(url);
    url = ownUrl;
  }
  std::string_view name = url;
  if (!http::isCleanPath(url)) {
    ownName = http::cleanPath(url);
    name = ownName;
  }
  if (name.size() > 1 && name.back() == '/') name.remove_suffix(1);

  // Relative, so that the redirect holds wherever the tree is mounted.
  if (url.ends_with(kIndexPage)) {
    localRedirect(req, resp, "./");
    return;
  }

  auto entry = tree.open(name == "/" ? std::string_view(".") : std::string_view(name).substr(1));
  if (!entry) {
    fileError(req, resp, "404 page not found", 404);
    return;
  }
  if (entry->isDir && !url.ends_with('/')) {
    localRedirect(req, resp, std::string(baseName(url)) + "/");
    return;
  }
  if (!entry->isDir && url.ends_with('/')) {
    std::string_view base = baseName(url);
    if (base == "/" || base == ".") base = {};
    localRedirect(req, resp, "../" + std::string(base));
    return;
  }
  // Outlives the entry: an entry's name points into the name it was opened by.
  std::string index;
  if (entry->isDir) {
    // A directory is served by its index page; there are no listings.
    index = name == "/" ? "index.html" : std::string(name.substr(1)) + kIndexPage.data();
    entry = tree.open(index);
    if (!entry || entry->isDir) {
      fileError(req, resp, "404 page not found", 404);
      return;
    }
  }
  // Vite names what it puts under assets/ by the content's hash: a new build
  // gives new names, so those can be cached for good.
  serveContent(req, resp, *entry, name.starts_with("/assets/"));
}

}  // namespace tarnwick::web
