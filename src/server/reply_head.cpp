#include "server/reply_head.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "http/status.hpp"

namespace tarnwick::server {

namespace bhttp = boost::beast::http;

namespace {

// The Date header's value, formatted once a second on each I/O thread.
std::string_view httpDate() {
  thread_local std::time_t second = -1;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    second = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    size = n > 0 ? std::min(static_cast<std::size_t>(n), text.size() - 1) : 0;
  }
  return {text.data(), size};
}

}  // namespace

bool bodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

// A status that cannot be written is a fault of ours; the client still gets a reply.
unsigned wireStatus(int status) {
  return status >= 100 && status <= 999 ? unsigned(status) : 500u;
}

// The status line and header of a reply, formatted into `out` (its storage
// is the connection's, reused): the handler's lines in their order, with the
// later lines of a name kept right after its first. With a framing, the
// server's own rules apply: "Connection" is the server's to set; a body that
// may not be sent has no length; an unlabelled body is plain text; every
// reply has a Date and, where a body is allowed, a Content-Length (for HEAD,
// the length a GET is sent). Without one (the server's own refusals and
// interim replies) the lines go out as they are.
void formatHead(const http::Response& resp, const Framing* framing, std::string& out) {
  out.clear();
  const unsigned code = wireStatus(resp.status);
  std::string_view reason = http::reasonPhrase(int(code));
  if (reason.empty()) reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  const char line[] = {'H',
                       'T',
                       'T',
                       'P',
                       '/',
                       '1',
                       '.',
                       '1',
                       ' ',
                       char('0' + code / 100),
                       char('0' + code / 10 % 10),
                       char('0' + code % 10),
                       ' '};
  out.append(line, sizeof line);
  out.append(reason);
  out.append("\r\n");

  const bool hasBody = bodyAllowed(resp.status);
  auto dropped = [&](std::string_view name) {
    return framing && (http::equalFold(name, "Connection") ||
                       (!hasBody && http::equalFold(name, "Content-Length")));
  };
  const auto lines = resp.headers.fields();
  bool hasType = false, hasDate = false, hasLength = false, lentDropped = false;
  for (const auto& f : lines) {
    hasType = hasType || http::equalFold(f.name, "Content-Type");
    hasDate = hasDate || http::equalFold(f.name, "Date");
    hasLength = hasLength || http::equalFold(f.name, "Content-Length");
  }
  // Lines prepared once went out as they were prepared, unless framing drops one.
  const http::PreparedHeaders* lent = resp.headers.lent();
  if (lent)
    for (const auto& f : lent->fields) lentDropped = lentDropped || dropped(f.name);
  if (lent && !lentDropped) {
    out.append(lent->wire);
    http::formatFields(out, http::Headers::Lines({}, resp.headers.own()), dropped);
  } else {
    http::formatFields(out, lines, dropped);
  }
  if (framing) {
    if (hasBody && !hasType && resp.bodySize() > 0)
      http::appendLine(out, "Content-Type", "text/plain; charset=utf-8");
    if (!hasDate) http::appendLine(out, "Date", httpDate());
    if (hasBody && !hasLength) {
      std::array<char, 24> digits;
      auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), resp.bodySize());
      (void)ec;
      http::appendLine(out, "Content-Length", std::string_view(digits.data(), end));
    }
    if (!framing->keepAlive) http::appendLine(out, "Connection", "close");
    // HTTP/1.0 closes after each reply unless told otherwise.
    if (framing->keepAlive && framing->http10) http::appendLine(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
}

// A reply the server writes itself when a request cannot be read; the
// connection is closed after it, which ends its body.
http::Response errorReply(int status, std::string_view text) {
  http::Response resp;
  resp.status = status;
  resp.headers.add("Content-Type", "text/plain; charset=utf-8");
  resp.headers.add("Connection", "close");
  resp.body = std::to_string(status) + " " + http::reasonPhrase(status);
  if (!text.empty()) resp.body += ": " + std::string(text);
  return resp;
}

}  // namespace tarnwick::server
