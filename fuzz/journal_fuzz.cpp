// An entry's fields as the journal hands them out ("NAME=value"), through
// the reader's decoding: its message, cut to the limit on a UTF-8 boundary
// and marked with what was left out, and its priority, against a reference
// written here from the rules. No message comes out longer than the limit
// and its mark.
//
// The input is the fields, each ended by a NUL byte, but for the escape of
// expand.hpp with two bytes repeated 16 * (k + 1) times, so that a few
// escapes reach the limit (and most inputs stay short, quick to check).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "expand.hpp"
#include "journal/reader.hpp"
#include "utf8_reference.hpp"

namespace {

using tarnwick::fuzz::check;
namespace journal = tarnwick::journal;

constexpr std::size_t kMaxExpanded = 2 * journal::kMessageLimit;

// The message kept: whole up to the limit; past it, every whole sequence (or
// byte of none) that ends within the limit, then "…[truncated N bytes]".
std::string bounded(std::string_view m) {
  if (m.size() <= journal::kMessageLimit) return std::string(m);
  std::size_t cut = 0;
  for (;;) {
    std::uint32_t cp = 0;
    std::size_t len = tarnwick::fuzz::sequenceAt(m, cut, cp);
    if (len == 0) len = 1;
    if (cut + len > journal::kMessageLimit) break;
    cut += len;
  }
  return std::string(m.substr(0, cut)) + "\u2026[truncated " + std::to_string(m.size() - cut) +
         " bytes]";
}

// Blanks but the line feed, an optional sign, decimal digits, anything after;
// 6 without digits or past 64 bits.
std::int64_t priority(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && std::string_view(" \t\v\f\r").find(v[i]) != std::string_view::npos) ++i;
  const bool negative = i < v.size() && v[i] == '-';
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  if (i == v.size() || v[i] < '0' || v[i] > '9') return 6;
  __int128 n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    if (n > (static_cast<__int128>(1) << 63)) return 6;
  }
  if (negative) n = -n;
  if (n > INT64_MAX) return 6;
  return static_cast<std::int64_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = tarnwick::fuzz::expand(data, size, kMaxExpanded, 2, 16);
  journal::EntryFields decoded;
  std::optional<std::string_view> message, prio;
  for (std::string_view rest = input; !rest.empty();) {
    const auto end = rest.find('\0');
    const std::string_view f = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto eq = f.find('=');
    const bool taken = decoded.add(f);
    check(taken == (eq != std::string_view::npos), "a field taken or refused wrongly",
          f.substr(0, 200));
    if (!taken) return 0;  // the entry is not read at all
    if (f.substr(0, eq) == "MESSAGE") message = f.substr(eq + 1);
    if (f.substr(0, eq) == "PRIORITY") prio = f.substr(eq + 1);
  }
  journal::LogEntry e;
  decoded.into(e);

  const std::string want = message ? bounded(*message) : "";
  check(e.Message == want, "a message cut otherwise than the rules say",
        e.Message.substr(0, 200) + " <> " + want.substr(0, 200));
  check(e.Message.size() <= journal::kMessageLimit + 32, "a message longer than the limit",
        std::to_string(e.Message.size()));
  const std::int64_t wantPriority = prio ? priority(*prio) : 6;
  check(e.Priority == wantPriority, "a priority read otherwise than the rules say",
        std::string(prio.value_or("")).substr(0, 200));
  return 0;
}
