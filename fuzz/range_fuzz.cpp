// Range requests against the dashboard's file handler: the first two bytes
// give the file's size and two flags (HEAD; an If-Range header), the rest is
// the Range header. Whatever the header, the parsed ranges lie inside the
// file, and the reply is whole and says what it holds: a 206's Content-Range
// names exactly the bytes sent, every part of a multipart reply too, and
// Content-Length is the body's length.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/message.hpp"
#include "web/files.hpp"
#include "web/ranges.hpp"

namespace {

using tarnwick::fuzz::check;
namespace http = tarnwick::http;
namespace web = tarnwick::web;

// Largest file size tried. fileBytes() holds this many bytes and each tested file is a prefix of
// them, so a size drawn from the input must not exceed it.
constexpr std::size_t kMaxSize = 4096;

// File bytes of static lifetime, as the handler lends them to the reply.
const std::string& fileBytes() {
  static const std::string bytes = [] {
    std::string b(kMaxSize, '\0');
    // Multiplying by 7 alone would repeat every 256 bytes; the i / 251 term shifts the pattern, so
    // a range sent from 256 bytes too far on shows as a mismatch.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return b;
  }();
  return bytes;
}

std::size_t number(std::string_view s) {
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: an empty one, a sign, trailing characters or a value too big
  // for size_t fails here.
  check(ec == std::errc() && end == s.data() + s.size(), "not a number in Content-Range", s);
  return v;
}

// "bytes a-b/size" -> the bytes a..b of the file, checked against `size`.
std::string_view namedBytes(std::string_view contentRange, std::string_view file) {
  check(contentRange.starts_with("bytes "), "Content-Range unit", contentRange);
  std::string_view v = contentRange.substr(6);
  std::size_t dash = v.find('-'), slash = v.find('/');
  // With the dash before the slash, slash - dash - 1 below cannot wrap.
  check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash,
        "Content-Range form", contentRange);
  std::size_t first = number(v.substr(0, dash));
  std::size_t last = number(v.substr(dash + 1, slash - dash - 1));
  check(number(v.substr(slash + 1)) == file.size(), "Content-Range size", contentRange);
  check(first <= last && last < file.size(), "Content-Range outside the file", contentRange);
  // Both ends are inclusive, so "bytes 2-4/10" names 3 bytes from offset 2.
  return file.substr(first, last - first + 1);
}

void checkMultipart(const http::Response& resp, std::string_view file) {
  std::string_view type = resp.headers.get("Content-Type").value_or("");
  const std::string_view prefix = "multipart/byteranges; boundary=";
  check(type.starts_with(prefix), "Content-Type of a multipart reply", type);
  std::string delimiter = "--" + std::string(type.substr(prefix.size()));
  std::string_view body = resp.body;
  int parts = 0;
  std::size_t pos = 0;
  for (;;) {
    // The line break before a later delimiter belongs to the delimiter, not to the part's bytes;
    // the first delimiter opens the body without one.
    std::string_view open = parts == 0 ? "" : "\r\n";
    check(body.substr(pos).starts_with(std::string(open) + delimiter), "part delimiter", body);
    pos += open.size() + delimiter.size();
    // The closing mark must be all that is left, so anything after it is taken for another part
    // and has to pass as one.
    if (body.substr(pos) == "--\r\n") break;
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    check(headEnd != std::string_view::npos, "part header", body);
    std::string_view head = body.substr(pos, headEnd - pos);
    std::size_t cr = head.find("Content-Range: ");
    check(cr != std::string_view::npos, "part without Content-Range", head);
    // 15 is the length of "Content-Range: ". When this is the last header, no line break follows
    // it in head, and the huge count from npos is cut at the end of head.
    std::string_view range = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    std::string_view want = namedBytes(range, file);
    pos = headEnd + 4;
    // The part's length comes from its Content-Range, not from a search for the delimiter, so file
    // bytes that resemble a delimiter cannot end it early.
    check(body.substr(pos, want.size()) == want, "part bytes differ from its Content-Range", range);
    pos += want.size();
    ++parts;
  }
  check(parts >= 2, "a multipart reply of fewer than two parts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The mask drops the two flag bits and the modulus gives 0 to 4096, empty file included. Bytes
  // 0xD0 0x05 become 0x1005, or 4101, hence size 4, with both flags set.
  const std::size_t fileSize = ((data[0] << 8 | data[1]) & 0x3FFF) % (kMaxSize + 1);
  const bool head = data[0] & 0x80, ifRange = data[0] & 0x40;
  std::string_view header(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string_view file = std::string_view(fileBytes()).substr(0, fileSize);

  auto parsed = web::parseRange(header, fileSize);
  for (const auto& r : parsed.ranges)
    check(r.length > 0 && r.start < fileSize && r.length <= fileSize - r.start,
          "parseRange gave a range outside the file", header);
  if (parsed.kind != web::RangeParse::Kind::Ranges)
    check(parsed.ranges.empty(), "ranges beside a result that has none", header);

  web::FileTree tree{{"app.js", file}};
  http::Request req;
  req.method = head ? "HEAD" : "GET";
  req.target = req.path = "/app.js";
  req.version = "HTTP/1.1";
  req.headers.add("Range", std::string(header));
  if (ifRange) req.headers.add("If-Range", "\"x\"");
  http::Response resp;
  web::serveDashboard(tree, req, "/app.js", resp);

  std::string_view length = resp.headers.get("Content-Length").value_or("");
  // The reply may hold its bytes in either member, so the checks below use both joined.
  std::string body = resp.body + std::string(resp.staticBody);
  if (resp.status == 416) return 0;
  check(resp.status == 200 || resp.status == 206, "status of a range request", header);
  // This returns before the length check, because a HEAD reply's Content-Length describes a body
  // that is not sent.
  if (head) {
    check(body.empty(), "a HEAD reply with a body");
    return 0;
  }
  check(number(length) == body.size(), "Content-Length is not the body's length", header);
  if (resp.status == 200) {
    check(body == file, "a 200 that is not the whole file", header);
  } else if (auto range = resp.headers.get("Content-Range")) {
    check(body == namedBytes(*range, file), "a 206 whose bytes differ from its Content-Range",
          header);
  } else {
    checkMultipart(resp, file);
  }
  return 0;
}
