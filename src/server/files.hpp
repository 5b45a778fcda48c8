// The dashboard's files, served from memory: a read-only file tree over the
// embedded files, and the handler that serves it with a single-page fallback.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "server/embedded_files.hpp"
#include "util/error.hpp"

namespace tarnwick::server {

// True for a name the tree can hold: valid UTF-8, "." (the root) or
// slash-separated elements none of which is empty, "." or "..". So no leading
// or trailing slash and no doubled slash.
bool validPath(std::string_view name);

// The header lines of a file's whole-file and conditional replies, made once
// when its tree is made (see files.cpp).
struct PreparedFile;

// A view of files by slash-separated path; directories exist implicitly as
// prefixes of file paths. Holds views only: the file bytes must outlive the
// tree (the embedded files live for the whole program).
class FileTree {
 public:
  struct Entry {
    bool isDir = false;
    std::string_view name;  // last element of the path; "." for the root
    std::string_view data;  // the file's bytes; empty for a directory
    // Its compressed forms and entity tag, where the build made them.
    std::string_view gzip = {}, brotli = {}, etag = {};
    // Its replies' header lines; null for a directory. They live as long as
    // the program, as the file's bytes do.
    const PreparedFile* prepared = nullptr;
  };

  FileTree() = default;
  explicit FileTree(std::span<const web::EmbeddedFile> files);
  FileTree(std::initializer_list<web::EmbeddedFile> files);

  // The tree of the program's embedded files, rooted where the build put them.
  static FileTree embedded();

  // The sub-tree under `dir` ("." gives the whole tree). Fails only when `dir`
  // is not a valid path name; a directory that does not exist gives an empty tree.
  Result<FileTree> sub(std::string_view dir) const;

  // The file or directory of that name; nullopt when there is none or the name
  // is not valid (see validPath).
  std::optional<Entry> open(std::string_view name) const;

  std::size_t size() const { return files_.size(); }

 private:
  std::vector<web::EmbeddedFile> files_;       // sorted by path
  std::vector<const PreparedFile*> prepared_;  // one for each of files_, kept for good
};

// The single-page fallback: the path the file server gets for a decoded
// request path. "/" stays; any other path stays only when it names a file or
// directory of the tree (leading slash dropped), else it becomes "/".
std::string spaPath(const FileTree& tree, std::string_view decodedPath);

// Answers one request for a dashboard file (every request not for the API):
// the single-page fallback, then the file server's rules: "/" serves
// index.html; ".../index.html" redirects (301) to "./"; a directory without
// trailing slash redirects to "<name>/"; files carry Content-Type,
// Content-Length and Accept-Ranges "bytes" and honour byte ranges. A file with
// an entity tag is offered, to a request with Accept-Encoding or a
// precondition, in its smallest accepted form (Content-Encoding, never for a
// range), with Vary, ETag and Cache-Control (immutable under "assets/", whose
// names carry a hash; revalidated for everything else) and answered 304 when
// If-None-Match names it; other requests get the plain file. Every method is
// answered alike; for HEAD the headers are set (Content-Length included) and
// the body left empty. File bytes are lent through resp.staticBody, so the
// tree's data must be of static lifetime. Every reply carries the page's
// protection (Content-Security-Policy, X-Frame-Options, Referrer-Policy,
// X-Content-Type-Options).
// `resp` is a fresh reply: its header lines are replaced.
void serveDashboard(const FileTree& tree, const http::Request& req, std::string_view decodedPath,
                    http::Response& resp);

// One satisfiable byte range of a file.
struct ByteRange {
  std::size_t start = 0;
  std::size_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The outcome of a Range header against a file of `size` bytes.
struct RangeParse {
  enum class Kind {
    none,       // no header (empty value): serve the whole file
    ranges,     // the satisfiable ranges, in the order asked
    noOverlap,  // well formed, but no range overlaps the file
    invalid,    // malformed
  };
  Kind kind = Kind::none;
  std::vector<ByteRange> ranges;
};

// Parses a Range header value ("bytes=0-99,200-,-50").
RangeParse parseRange(std::string_view header, std::size_t size);

// More ranges than this in one request are ignored and the whole file is sent:
// each part costs a multipart header, and no real client asks for that many.
inline constexpr std::size_t maxRanges = 100;

}  // namespace tarnwick::server
