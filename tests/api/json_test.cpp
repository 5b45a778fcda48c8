/*
 * Compares what the JSON code writes, text for text, with fixed expectations, from single strings
 * up to whole documents. The string tests are tables that run through encoded(), which shows the
 * output of appendJsonString alone. The JsonWriter tests chain calls on one writer and read the
 * text at the end, so they check nesting and commas as well as values. The time tests need a zone
 * set by use() before each formatting call, because the expected text depends on it.
 */
#include "api/json.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace tarnwick::api {
namespace {

using namespace std::string_literals;

// Starts from an empty string, so the result is exactly what one call appends, both quotes
// included.
std::string encoded(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

struct StringCase {
  // A std::string rather than a char pointer, so that an input can hold a NUL: "a\0b"s has three
  // bytes, while without the s suffix it would end after the "a".
  std::string in;
  std::string want;  // without the quotes
};

TEST(JsonString, Escapes) {
  const StringCase cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a\"b\\c/", "a\\\"b\\\\c/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"\x01\x1f\x0b"s, "\\u0001\\u001f\\u000b"},
      {"a\0b"s, "a\\u0000b"},
      {"\x7f", "\x7f"},
      {"<script>&amp;", "\\u003cscript\\u003e\\u0026amp;"},
      {"x\u2028y\u2029z", "x\\u2028y\\u2029z"},
      // U+2027 and U+202A are neighbours that stay as they are.
      {"\u2027\u202a", "\u2027\u202a"},
      {"é€😀", "é€😀"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                          // a real U+FFFD passes through
      {"\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},  // U+D7FF, U+E000
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                  // U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.in), "\"" + c.want + "\"") << c.in;
}

TEST(JsonString, InvalidUtf8BecomesOneReplacementPerByte) {
  // Six ASCII characters, not the three bytes of U+FFFD. That keeps a replaced byte apart from a
  // real U+FFFD in the input, which is copied unescaped.
  const std::string r = "\\ufffd";
  // After a bad byte, reading resumes at the very next one. In e2 82 "A" the lead byte wants two
  // continuation bytes and finds one, so e2 is replaced, then 82 on its own, and "A" is kept. That
  // literal is split in two because "\x82A" would be read as one hex escape.
  const StringCase cases[] = {
      {"\x80", r},
      {"\xff", r},
      {"\xfe\xff", r + r},
      {"\xc0\xaf", r + r},                  // overlong "/"
      {"\xc1\xbf", r + r},                  // overlong
      {"\xe0\x80\xaf", r + r + r},          // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", r + r + r + r},  // overlong four-byte form
      {"\xed\xa0\x80", r + r + r},          // surrogate U+D800
      {"\xed\xbf\xbf", r + r + r},          // surrogate U+DFFF
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf5\x80\x80\x80", r + r + r + r},
      {"\xc3", r},  // cut short at the end
      {"\xe2\x82", r + r},
      {"\xe2\x82"
       "A",
       r + r + "A"},
      {"\xf0\x9f\x98", r + r + r},
      {"a\xc3(b", "a" + r + "(b"},  // bad continuation keeps the next byte
      {"\xe2\x80\xa8\xe2\x80", "\\u2028" + r + r},
      {"ok\xffé<", "ok" + r + "é\\u003c"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.in), "\"" + c.want + "\"") << c.in;
}

// Long plain runs are skipped a word at a time; a byte needing care must be
// found wherever it falls relative to those words.
TEST(JsonString, SpecialBytesAtEveryOffset) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\x1f", "\\u001f"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\xff", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"é", "é"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& [in, want] : specials) {
    // The padding adds up to 20 characters on each pass, so only the position changes. Offsets 0
    // to 20 cover two full eight-byte words and part of a third, with the special bytes at the
    // very start and the very end as well.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'z');
      EXPECT_EQ(encoded(before + in + after), "\"" + before + want + after + "\"")
          << "offset " << at << " of " << want;
    }
  }
}

TEST(JsonString, AppendsToExistingText) {
  std::string out = "x";
  // Only the new value gets quotes; the text already in the buffer stays untouched.
  appendJsonString(out, "y");
  EXPECT_EQ(out, "x\"y\"");
}

TEST(JsonWriter, CompactWithCommas) {
  JsonWriter w;
  w.beginObject();
  // The caller never writes a comma. A value right after its key takes none, and a closed array or
  // object counts as a value, so the key after it does.
  w.key("packages").beginArray();
  w.beginObject().key("name").string("bash").key("updateAvailable").boolean(true).endObject();
  w.beginObject().key("name").string("a<b").key("updateAvailable").boolean(false).endObject();
  w.endArray();
  w.key("empty").beginArray().endArray();
  w.key("nothing").beginObject().endObject();
  w.key("n").i64(-42);
  w.key("u").u64(7);
  // The inner empty array needs a comma before it, and closing it must lead back to the outer
  // array's state.
  w.key("list").beginArray().i64(1).i64(2).string("3").beginArray().endArray().endArray();
  // raw() copies its text unescaped, yet it still fills the place of the key's value.
  w.key("pre").raw("{\"a\":1}");
  w.endObject();
  EXPECT_EQ(w.str(),
            "{\"packages\":[{\"name\":\"bash\",\"updateAvailable\":true},"
            "{\"name\":\"a\\u003cb\",\"updateAvailable\":false}],"
            "\"empty\":[],\"nothing\":{},\"n\":-42,\"u\":7,"
            "\"list\":[1,2,\"3\",[]],\"pre\":{\"a\":1}}");
}

TEST(JsonWriter, IntegerLimits) {
  JsonWriter w;
  // The smallest int64 has no positive counterpart, so negating it before printing would overflow.
  // The largest uint64 does not fit an int64 and needs u64().
  w.beginArray()
      .i64(std::numeric_limits<std::int64_t>::min())
      .i64(std::numeric_limits<std::int64_t>::max())
      .i64(0)
      .u64(std::numeric_limits<std::uint64_t>::max())
      .endArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,9223372036854775807,0,18446744073709551615]");
}

TEST(JsonWriter, KeysAreEscapedAndTopLevelScalars) {
  JsonWriter w;
  w.beginObject().key("a\"b").string("").endObject();
  EXPECT_EQ(w.str(), "{\"a\\\"b\":\"\"}");

  JsonWriter t;
  t.boolean(true);
  EXPECT_EQ(t.str(), "true");
  // take() is called on an rvalue, so it comes last and t is not read again.
  EXPECT_EQ(std::move(t).take(), "true");
}

using LocalZone = testing::LocalZoneTest;

// Both constants are in seconds; the cases multiply them by 1000000 and add the microseconds.
constexpr std::int64_t kMay19 = 1779175572;  // 2026-05-19T07:26:12Z
constexpr std::int64_t kJan15 = 1768478400;  // 2026-01-15T12:00:00Z

struct TimeCase {
  // A POSIX TZ string, whose sign runs against the usual one: "CET-1" is an hour ahead of UTC,
  // "EST5" five hours behind.
  const char* tz;
  std::int64_t micros;
  const char* want;
};

TEST_F(LocalZone, RFC3339) {
  // Trailing zeros of the fraction are dropped: 123450 µs gives ".12345", and 0 gives no fraction
  // at all. Times before 1970 round down to the second, so -1 µs is second -1 plus 999999 µs.
  const TimeCase cases[] = {
      {"UTC0", kMay19 * 1000000, "2026-05-19T07:26:12Z"},
      {"UTC0", kMay19 * 1000000 + 500000, "2026-05-19T07:26:12.5Z"},
      {"UTC0", kMay19 * 1000000 + 1, "2026-05-19T07:26:12.000001Z"},
      {"UTC0", kMay19 * 1000000 + 123450, "2026-05-19T07:26:12.12345Z"},
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
      {"UTC0", -1, "1969-12-31T23:59:59.999999Z"},
      // Central Europe: +02:00 in summer, +01:00 in winter.
      {"CET-1CEST,M3.5.0,M10.5.0/3", kMay19 * 1000000 + 500000, "2026-05-19T09:26:12.5+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJan15 * 1000000, "2026-01-15T13:00:00+01:00"},
      // US east: -04:00 in summer, -05:00 in winter, across the date line of the day.
      {"EST5EDT,M3.2.0,M11.1.0", kMay19 * 1000000, "2026-05-19T03:26:12-04:00"},
      {"EST5EDT,M3.2.0,M11.1.0", (kJan15 - 13 * 3600) * 1000000 + 250,
       "2026-01-14T18:00:00.00025-05:00"},
      // Half-hour zones on both sides.
      {"IST-5:30", kMay19 * 1000000, "2026-05-19T12:56:12+05:30"},
      {"NST3:30", kMay19 * 1000000 + 10, "2026-05-19T03:56:12.00001-03:30"},
  };
  for (const auto& c : cases) {
    // The zone changes within one process, so the formatter has to follow each change and not keep
    // the first zone.
    use(c.tz);
    EXPECT_EQ(formatRFC3339Local(c.micros), c.want) << c.tz << " " << c.micros;
  }
}

TEST_F(LocalZone, TimeValueIsAQuotedString) {
  use("UTC0");
  JsonWriter w;
  // The time must count as a value, or the key after it would lack its comma.
  w.beginObject().key("timestamp").timeMicros(kMay19 * 1000000).key("priority").i64(6).endObject();
  EXPECT_EQ(w.str(), "{\"timestamp\":\"2026-05-19T07:26:12Z\",\"priority\":6}");
}

}  // namespace
}  // namespace tarnwick::api
