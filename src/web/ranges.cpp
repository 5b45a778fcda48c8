/*
 * Turns the text of a byte range request into start and length pairs that lie inside a file of
 * known size. The list is walked comma by comma; an item is a suffix, an open-ended range or a
 * closed one, and its numbers go through one strict integer parser. A malformed item ends the walk
 * and discards what was collected. An unsatisfiable one is only remembered, and decides the result
 * when no other item was usable.
 */
#include "web/ranges.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "http/message.hpp"

namespace tarnwick::web {

namespace {

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool negative = false;
  // The sign is taken off by hand because from_chars reads neither sign into an unsigned number; a
  // second one, as in "--5", is then an error.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (v > kMax + (negative ? 1 : 0)) return std::nullopt;
  // The magnitude 2^63 exists only as a negative number, and negating it as a signed value would
  // overflow.
  if (negative) return v == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

}  // namespace

RangeParse parseRange(std::string_view header, std::size_t size) {
  RangeParse out;
  if (header.empty()) return out;
  constexpr std::string_view kUnit = "bytes=";
  RangeParse invalid{RangeParse::Kind::Invalid, {}};
  if (!header.starts_with(kUnit)) return invalid;
  header.remove_prefix(kUnit.size());
  const auto fileSize = static_cast<std::int64_t>(size);
  bool noOverlap = false;
  for (;;) {
    std::size_t comma = header.find(',');
    std::string_view item = http::trimSpace(header.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return invalid;
      std::string_view first = http::trimSpace(item.substr(0, dash));
      std::string_view last = http::trimSpace(item.substr(dash + 1));
      if (first.empty()) {
        // "-n": the last n bytes.
        if (last.empty() || last.front() == '-') return invalid;
        auto n = parseInt(last);
        if (!n || *n < 0) return invalid;
        if (*n == 0 || fileSize == 0) {
          // No byte to send: a zero-length range cannot be satisfied.
          noOverlap = true;
        } else {
          // A suffix longer than the file is cut to it: of 100 bytes, "-30" gives start 70 and
          // length 30, "-500" gives start 0 and length 100.
          std::int64_t start = fileSize - std::min(*n, fileSize);
          out.ranges.push_back(
              {static_cast<std::size_t>(start), static_cast<std::size_t>(fileSize - start)});
        }
      } else {
        auto start = parseInt(first);
        if (!start || *start < 0) return invalid;
        if (*start >= fileSize) {
          noOverlap = true;
        } else if (last.empty()) {
          out.ranges.push_back(
              {static_cast<std::size_t>(*start), static_cast<std::size_t>(fileSize - *start)});
        } else {
          auto end = parseInt(last);
          if (!end || *start > *end) return invalid;
          // The end is inclusive and cut to the last byte: "90-200" of 100 bytes stops at 99, so
          // the length is 10.
          std::int64_t stop = std::min(*end, fileSize - 1);
          out.ranges.push_back(
              {static_cast<std::size_t>(*start), static_cast<std::size_t>(stop - *start + 1)});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (noOverlap && out.ranges.empty()) return {RangeParse::Kind::NoOverlap, {}};
  out.kind = RangeParse::Kind::Ranges;
  return out;
}

}  // namespace tarnwick::web
