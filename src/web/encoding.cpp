/*
 * Picks the form of a stored file to send and tests whether an entity-tag list names it. Both
 * header parsers walk a shrinking string_view, so the header text is never copied. They differ on
 * bad input: a malformed quality drops just its own entry, while a malformed tag ends the search
 * without a match.
 */
#include "web/encoding.hpp"

#include <optional>

#include "http/message.hpp"

namespace tarnwick::web {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A quality value "0" to "1" with up to three decimals, as thousandths;
// nullopt when malformed (such an entry is ignored).
std::optional<int> parseQuality(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int whole = q[0] - '0';
  q.remove_prefix(1);
  int frac = 0, digits = 0;
  if (!q.empty()) {
    if (q[0] != '.') return std::nullopt;
    q.remove_prefix(1);
    for (char c : q) {
      if (c < '0' || c > '9' || ++digits > 3) return std::nullopt;
      frac = frac * 10 + (c - '0');
    }
  }
  while (digits++ < 3) frac *= 10;
  // "0.85" leaves frac at 85 after two digits, which the padding makes 850. "1.001" passes the
  // digit checks and comes to 1001, so the range test below turns it down.
  int v = whole * 1000 + frac;
  if (v > 1000) return std::nullopt;
  return v;
}

// One entity tag at the front of `s`; empty when there is none.
std::pair<std::string_view, std::string_view> scanTag(std::string_view s) {
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // A comma is a legal tag character, so "a,b" in quotes is one tag, and the list cannot be
    // split at commas beforehand. A space, a control byte or DEL makes the tag malformed.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

}  // namespace

Coding chooseCoding(std::string_view accept, bool haveGzip, bool haveBrotli) {
  std::optional<int> gzip, brotli, star;
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    // An entry without a q parameter keeps this full quality, in thousandths.
    std::optional<int> q = 1000;
    while (semi != std::string_view::npos) {
      item.remove_prefix(semi + 1);
      semi = item.find(';');
      std::string_view param = trim(item.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
        q = parseQuality(trim(param.substr(2)));
    }
    if (!q) continue;
    if (http::equalFold(coding, "gzip") || http::equalFold(coding, "x-gzip"))
      gzip = q;
    else if (http::equalFold(coding, "br"))
      brotli = q;
    else if (coding == "*")
      star = q;
  }
  // A coding's own entry, even at quality 0, goes before "*". For "gzip;q=0, *" g is 0 and b is
  // 1000 when brotli is available; without brotli the answer is Identity.
  int g = haveGzip ? gzip.value_or(star.value_or(0)) : 0;
  int b = haveBrotli ? brotli.value_or(star.value_or(0)) : 0;
  if (b > 0 && b >= g) return Coding::Brotli;
  if (g > 0) return Coding::Gzip;
  return Coding::Identity;
}

std::string_view codingName(Coding c) {
  switch (c) {
    case Coding::Gzip:
      return "gzip";
    case Coding::Brotli:
      return "br";
    case Coding::Identity:
      break;
  }
  return "";
}

std::string codingTag(std::string_view tag, Coding c) {
  // A tag shorter than its two quotes has no closing quote to move, so it is returned unchanged
  // and an empty tag stays empty.
  if (c == Coding::Identity || tag.size() < 2) return std::string(tag);
  std::string out(tag.substr(0, tag.size() - 1));
  out += c == Coding::Gzip ? "-gz\"" : "-br\"";
  return out;
}

bool tagListMatches(std::string_view list, std::string_view tag, bool weak) {
  auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  for (;;) {
    list = trim(list);
    while (!list.empty() && list.front() == ',') list = trim(list.substr(1));
    if (list.empty()) return false;
    if (list.front() == '*') return true;
    auto [t, rest] = scanTag(list);
    if (t.empty()) return false;
    if (weak ? opaque(t) == opaque(tag)
             : (!t.starts_with("W/") && !tag.starts_with("W/") && t == tag))
      return true;
    list = rest;
  }
}

}  // namespace tarnwick::web
