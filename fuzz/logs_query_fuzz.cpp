// The logs route's query (lines, include, after) from any raw query: the
// journal read it asks for, or one of its two errors. The count is always
// one the route allows, and the one written when the query has one plain
// `lines`; `after` is the text of the query, never more; the include words
// and the cursor rule hold.
//
// The input is the raw query itself, or, when its first byte is odd, pairs
// put together from the rest with the route's own keys, so that short inputs
// reach every rule.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/services.hpp"
#include "check.hpp"

namespace {

using tarnwick::fuzz::check;

// 100 unless the value is a decimal number from 1 to 5000, "+" before it or not.
int lineCount(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return 100;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 100;
    n = std::min(n * 10 + (c - '0'), 10000);
  }
  return n >= 1 && n <= 5000 ? n : 100;
}

std::string assembled(FuzzedDataProvider& in) {
  static const char* const kKeys[] = {"lines", "include", "after", "x", "lines;", "af%74er"};
  std::string q;
  while (in.remaining_bytes() > 0) {
    if (!q.empty()) q += in.ConsumeIntegralInRange(0, 7) == 0 ? ';' : '&';
    q +=
        in.ConsumeBool() ? kKeys[in.ConsumeIntegralInRange(0, 5)] : in.ConsumeRandomLengthString(8);
    if (in.ConsumeIntegralInRange(0, 5) != 0) q += '=';
    q += in.ConsumeRandomLengthString(24);
  }
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string raw = size > 0 && (data[0] & 1)
                              ? (in.ConsumeIntegral<std::uint8_t>(), assembled(in))
                              : std::string(reinterpret_cast<const char*>(data), size);
  auto q = tarnwick::api::logQuery("tw-logger.service", raw);
  if (!q) {
    const std::string& e = q.error().text();
    check(e == "invalid include: want manager or cursor" || e == "invalid cursor",
          "an error of another text", e);
    if (e == "invalid cursor")
      check(raw.find("after") != std::string::npos, "a cursor refused where none was sent", raw);
    return 0;
  }
  check(q->Unit == "tw-logger.service", "another unit");
  check(q->Count >= 1 && q->Count <= 5000, "a count the route does not allow",
        std::to_string(q->Count));
  // One pair of the count's key with a value, nothing escaped: its value is the count.
  std::size_t linesPairs = 0;
  std::optional<std::string_view> lines;
  for (std::string_view rest = raw; !rest.empty();) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != "lines") continue;
    ++linesPairs;
    if (eq != std::string_view::npos) lines = pair.substr(eq + 1);
  }
  if (raw.find_first_of("%;") == std::string::npos && linesPairs == 1 && lines) {
    check(q->Count == lineCount(*lines), "a count other than the one asked for", raw);
  } else if (raw.find("lines") == std::string::npos && raw.find('%') == std::string::npos) {
    check(q->Count == 100, "a count without one asked for", raw);
  }
  if (q->After) {
    // Decoding only ever shortens: the cursor is no longer than the query.
    check(q->After->size() <= raw.size(), "a cursor longer than the query", raw);
    check(q->Cursors, "a cursor without cursors in the reply");
  }
  if (raw.find('%') == std::string::npos) {
    if (raw.find("after") == std::string::npos) check(!q->After, "a cursor from nowhere", raw);
    if (raw.find("include") == std::string::npos)
      check(!q->Manager && q->Cursors == q->After.has_value(), "words from nowhere", raw);
    if (q->Manager) check(raw.find("manager") != std::string::npos, "manager from nowhere", raw);
  }
  return 0;
}
