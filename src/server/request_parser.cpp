#include "server/request_parser.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>
#include <vector>

namespace tarnwick::server {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return http::equalFold(a, b);
}

// A Host value is a host with an optional port: a registered name, an IPv4
// address or a bracketed IPv6 address, and no user information.
bool validHost(std::string_view value) {
  // The usual name or IPv4 address, with or without a port, is valid
  // without the full parse: letters, digits, dots and dashes are a
  // registered name's own characters, and a port is digits.
  auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  };
  std::size_t i = 0;
  while (i < value.size() && nameChar(value[i])) ++i;
  if (i > 0 && i < value.size() && value[i] == ':') {
    std::size_t digits = i + 1;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    if (digits == value.size()) return true;
  }
  if (i > 0 && i == value.size()) return true;
  auto authority = boost::urls::parse_authority(value);
  return authority && !authority->has_userinfo();
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method,
                                    beast::string_view target, int version, beast::error_code& ec) {
  // From the read buffer into the connection's request.
  http::copyInto(req.method, std::string_view(method.data(), method.size()));
  http::copyInto(req.target, std::string_view(target.data(), target.size()));
  req.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  version_ = version;
  ec = {};
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = bhttp::error::bad_version;  // never called for requests
}

void RequestParser::on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
  ec = {};
  if (headerDone_) {
    std::size_t n = name.size() + value.size() + 4;  // "name: value" CRLF
    if (n > trailerBudget_) {
      ec = bhttp::error::header_limit;
      return;
    }
    trailerBudget_ -= n;
    return;
  }
  if (f == bhttp::field::host) ++hosts_;
  if (f == bhttp::field::transfer_encoding) {
    if (!codings_.empty()) codings_ += ',';
    codings_.append(value.data(), value.size());
    hasCodings_ = true;
  }
  if (f == bhttp::field::expect && iequals(trimBlanks(value), "100-continue"))
    expectsContinue_ = true;
  req.headers.add(std::string_view(name.data(), name.size()),
                  std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  headerDone_ = true;
  keepAlive_ = keep_alive();
  ec = {};
  if (hasCodings_) checkCodings();
  if (refusal == 0) checkHost();
  if (refusal == 0) checkTarget();
  if (refusal != 0) ec = bhttp::error::bad_transfer_encoding;  // ends the read; `refusal` says why
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code& ec) {
  if (length) body.reserve(static_cast<std::size_t>(*length));
  ec = {};
}

std::size_t RequestParser::on_body_impl(beast::string_view bytes, beast::error_code& ec) {
  body.append(bytes.data(), bytes.size());
  ec = {};
  return bytes.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                                         beast::error_code& ec) {
  // Extensions mean nothing to us; a long one is only a way to make us buffer.
  ec = extensions.size() > kChunkExtensionLimit ? bhttp::error::bad_chunk_extension
                                                : beast::error_code{};
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view bytes,
                                              beast::error_code& ec) {
  body.append(bytes.data(), bytes.size());
  ec = {};
  return bytes.size();
}

void RequestParser::on_finish_impl(beast::error_code& ec) {
  ec = {};
}

void RequestParser::refuse(int status, std::string_view text) {
  refusal = status;
  refusalText = text;
}

// A body is framed by exactly one transfer coding, "chunked"; anything else
// could let body bytes pass for a next request.
void RequestParser::checkCodings() {
  if (version_ == 10) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
  std::vector<std::string_view> codings;
  std::string_view list = codings_;
  for (;;) {
    auto comma = list.find(',');
    auto coding = trimBlanks(list.substr(0, comma));
    if (!coding.empty()) codings.push_back(coding);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::size_t chunked = 0;
  for (auto c : codings) chunked += iequals(c, "chunked") ? 1 : 0;
  if (codings.empty()) return refuse(400, "empty Transfer-Encoding");
  if (chunked > 0 && (chunked > 1 || !iequals(codings.back(), "chunked")))
    return refuse(400, "chunked is not the final transfer coding");
  if (codings.size() > chunked) return refuse(501, "unsupported transfer coding");
}

void RequestParser::checkHost() {
  if (hosts_ > 1) return refuse(400, "invalid Host header");
  auto host = req.headers.get("Host");
  if (!host) {
    if (version_ == 11) refuse(400, "missing required Host header");
    return;
  }
  if (!validHost(*host)) refuse(400, "invalid Host header");
}

// The target's path and query: origin form as sent, absolute form as the
// URI says (an empty path is "/"); "*" stays for the server to answer.
void RequestParser::checkTarget() {
  std::string_view t = req.target;
  if (t == "*") return;
  if (t.starts_with('/')) {
    auto q = t.find('?');
    http::copyInto(req.path, t.substr(0, q));
    if (q != std::string_view::npos) {
      req.hasQuery = true;
      http::copyInto(req.query, t.substr(q + 1));
    }
    return;
  }
  auto uri = boost::urls::parse_absolute_uri(t);
  if (!uri || !uri->has_authority() ||
      !(iequals(uri->scheme(), "http") || iequals(uri->scheme(), "https")))
    return refuse(400, "");
  std::string_view path = uri->encoded_path();
  req.path.assign(path.empty() ? std::string_view("/") : path);
  if (uri->has_query()) {
    req.hasQuery = true;
    req.query.assign(uri->encoded_query());
  }
}

// Whether what overflowed the read buffer is a trailer (after the last chunk's
// line) rather than a chunk line that never ends.
bool trailerPending(const beast::flat_buffer& buffer) {
  std::string_view s(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (s.starts_with("\r\n")) s.remove_prefix(2);  // the end of the chunk before
  std::size_t zeros = 0;
  while (zeros < s.size() && s[zeros] == '0') ++zeros;
  if (zeros == 0 || (zeros < s.size() && std::isxdigit(static_cast<unsigned char>(s[zeros]))))
    return false;
  return s.find("\r\n", zeros) != std::string_view::npos;
}

// Parses what `buffer` holds until the parser has the header (or, with
// `whole`, the whole message); false when it needs more bytes. A parse error
// goes to `ec`; `used` counts the bytes the parser took.
bool parseHeld(beast::flat_buffer& buffer, bhttp::basic_parser<true>& parser, bool whole,
               std::size_t& used, beast::error_code& ec) {
  auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  while (!done()) {
    if (buffer.size() == 0) return false;
    const std::size_t n = parser.put(buffer.data(), ec);
    used += n;
    buffer.consume(n);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
  }
  return true;
}

}  // namespace tarnwick::server
