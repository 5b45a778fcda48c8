/*
 * Checks the text of a request's log line, from the spelling of its duration to the colours and
 * the escaping of what a client sent. The line tests take the fields from example(), change the
 * few they are about and compare the result with expected text. They run in a fixture that sets
 * the time zone first, because the stamp at the start of the line is local time. Some expected
 * texts are built with formatDuration or formatRequestLogLine, so the exact spelling rests on the
 * tests that write it out in full.
 */
#include "log/request_line.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace tarnwick::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Below a second one unit is chosen by size (ns, µs, ms); from a second on the text counts hours,
// minutes and seconds. Once a larger unit appears, the smaller ones stay even at zero, as in
// "1h0m0s". Zeros at the end of a fraction are dropped, and a minus sign stands once, in front.
TEST(FormatDuration, Table) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The last two rows are the ends of int64: 9223372036 whole seconds are 2562047 h, 47 min and 16
  // s. The minimum is one nanosecond further from zero than the maximum, so its magnitude does not
  // fit in int64 and cannot be had by plain negation.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1100ns, "1.1µs"},
      {48211ns, "48.211µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {2200us, "2.2ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {3300ms, "3.3s"},
      {59s + 999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {2min + 3500ms, "2m3.5s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 1ns, "1h2m3.000000001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-48211ns, "-48.211µs"},
      {-1500ms, "-1.5s"},
      {-(2min + 3500ms), "-2m3.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

// Local time in a zone with summer time for the prefix tests.
class LogZone : public testing::LocalZoneTest {
 protected:
  void SetUp() override {
    // The override replaces the base's SetUp, which therefore has to be called by hand.
    LocalZoneTest::SetUp();
    // POSIX offsets count westward, so CET-1 is one hour east of UTC; in May summer time adds
    // another, and 07:26:12Z shows as 09:26:12.
    use("CET-1CEST,M3.5.0,M10.5.0/3");
  }
};

// 2026-05-19T07:26:12Z, 09:26:12 in central European summer time.
const auto kMay19 = std::chrono::system_clock::time_point(std::chrono::seconds(1779175572));

// Each call returns a fresh set of fields, so a test can change its own without touching
// another's.
RequestLogFields example() {
  RequestLogFields f;
  f.time = kMay19 + 987ms;  // the fraction is not shown
  f.method = "GET";
  f.host = "192.0.2.10:8080";
  f.target = "/api/status";
  f.protocol = "HTTP/1.1";
  f.remote = "192.0.2.20:51234";
  f.status = 401;
  f.bytes = 13;
  f.duration = 48211ns;
  return f;
}

TEST_F(LogZone, PlainLineMatchesTheExample) {
  // \xc2\xb5 is the micro sign in UTF-8. The escape ends before the "s" because that is no hex
  // digit; a letter from a to f there would be read as part of it.
  EXPECT_EQ(formatRequestLogLine(example(), false),
            "2026/05/19 09:26:12 \"GET http://192.0.2.10:8080/api/status HTTP/1.1\" from "
            "192.0.2.20:51234 - 401 13B in 48.211\xc2\xb5s\n");
}

// A buffer reused for the next line keeps nothing of the last one.
TEST_F(LogZone, AppendedLinesFollowWhatTheBufferHolds) {
  RequestLogFields f = example();
  std::string buf = "before\n";
  appendRequestLogLine(buf, f, false);
  f.target = "/api/services";
  f.duration = 1h;
  appendRequestLogLine(buf, f, true);
  // Compares appending with formatting, once plain and once coloured, so the two functions have to
  // agree byte for byte.
  EXPECT_EQ(buf,
            "before\n" + formatRequestLogLine(example(), false) + formatRequestLogLine(f, true));
}

TEST_F(LogZone, ColouredLine) {
  // Each coloured piece ends with its own reset. Which piece a space belongs to counts too: the
  // one after the method is inside the method's colour, those around "from" are outside any.
  EXPECT_EQ(formatRequestLogLine(example(), true),
            "2026/05/19 09:26:12 "
            "\x1b[36m\"\x1b[0m"
            "\x1b[35;1mGET \x1b[0m"
            "\x1b[36mhttp://192.0.2.10:8080/api/status HTTP/1.1\" \x1b[0m"
            "from 192.0.2.20:51234 - "
            "\x1b[33;1m401\x1b[0m"
            "\x1b[34;1m 13B\x1b[0m"
            " in "
            "\x1b[32m48.211\xc2\xb5s\x1b[0m"
            "\n");
}

TEST_F(LogZone, StatusAndTimeColours) {
  struct Case {
    int status;
    nanoseconds d;
    const char* statusText;
    const char* statusEsc;
    const char* timeEsc;
  };
  // The status colour follows the hundreds: blue below 200, then green, cyan, yellow and red. The
  // time is green below 500 ms, yellow below 5 s and red from there, so 499999999 ns and 500 ms
  // fall on different sides. Short statuses are padded to three digits: 7 shows as "007".
  const Case cases[] = {
      {0, 0ns, "000", "\x1b[34;1m", "\x1b[32m"},
      {101, 1ns, "101", "\x1b[34;1m", "\x1b[32m"},
      {199, 499999999ns, "199", "\x1b[34;1m", "\x1b[32m"},
      {200, 500ms, "200", "\x1b[32;1m", "\x1b[33m"},
      {299, 4999999999ns, "299", "\x1b[32;1m", "\x1b[33m"},
      {300, 5s, "300", "\x1b[36;1m", "\x1b[31m"},
      {404, 1h, "404", "\x1b[33;1m", "\x1b[31m"},
      {500, 1ms, "500", "\x1b[31;1m", "\x1b[32m"},
      {599, 1ms, "599", "\x1b[31;1m", "\x1b[32m"},
      {7, 1ms, "007", "\x1b[34;1m", "\x1b[32m"},
  };
  for (const auto& c : cases) {
    RequestLogFields f = example();
    f.status = c.status;
    f.duration = c.d;
    std::string line = formatRequestLogLine(f, true);
    std::string wantStatus = std::string(c.statusEsc) + c.statusText + "\x1b[0m";
    std::string wantTime = std::string(" in ") + c.timeEsc + formatDuration(c.d) + "\x1b[0m\n";
    // The " - " before and the blue size after pin the status to its place, so the same digits
    // elsewhere in the line cannot match.
    EXPECT_NE(line.find(" - " + wantStatus + "\x1b[34;1m 13B"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(wantTime)) << line;

    std::string plain = formatRequestLogLine(f, false);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    EXPECT_TRUE(plain.ends_with(std::string(" - ") + c.statusText + " 13B in " +
                                formatDuration(c.d) + "\n"))
        << plain;
  }
}

TEST_F(LogZone, PiecesAsSent) {
  RequestLogFields f = example();
  f.method = "options";
  f.host = "";
  f.target = "/api/services/getty%40tty1.service/start?x=%20";
  f.protocol = "HTTP/1.0";
  f.remote = "[::1]:40000";
  f.status = 0;
  f.bytes = 0;
  f.duration = 2min + 3500ms;
  EXPECT_EQ(formatRequestLogLine(f, false),
            "2026/05/19 09:26:12 \"options http:///api/services/getty%40tty1.service/start?x=%20 "
            "HTTP/1.0\" from [::1]:40000 - 000 0B in 2m3.5s\n");
}

// Nothing a client sends can write a control character into the log, nor end
// the quoted part early; every other byte, UTF-8 text included, stays as sent.
TEST_F(LogZone, ControlCharactersAndQuotesAreEscaped) {
  using namespace std::string_literals;
  struct Case {
    std::string method, host, target, quoted;
  };
  // U+0080 to U+009F are control characters too, so their UTF-8 bytes \xc2\x85 are escaped, while
  // \xc2\xa0 and a lone \xc2 stay. The backslash is escaped so that a sent "\x0a" in letters
  // differs from an escaped line feed. The NUL is added as a char because a plain literal would
  // end at it.
  const Case cases[] = {
      {"GET", "h", "/a\x1b[31mred", "GET http://h/a\\x1b[31mred"},
      {"GET", "h", "/nl\r\nfake line", "GET http://h/nl\\x0d\\x0afake line"},
      {"GET", "h", "/nul"s + '\0' + "x", "GET http://h/nul\\x00x"},
      {"GET", "h", "/del\x7f", "GET http://h/del\\x7f"},
      {"GET", "h", "/c1\xc2\x85\xc2\x9f", "GET http://h/c1\\xc2\\x85\\xc2\\x9f"},
      {"GET", "h", "/q\"x\\y", "GET http://h/q\\x22x\\x5cy"},
      {"G\tT", "h\x01", "/", "G\\x09T http://h\\x01/"},
      {"GET", "h", "/caf\xc3\xa9/\xc2\xa0/\xe2\x80\xa8",
       "GET http://h/caf\xc3\xa9/\xc2\xa0/\xe2\x80\xa8"},
      {"GET", "h", "/bad\xc2", "GET http://h/bad\xc2"},
  };
  for (const auto& c : cases) {
    RequestLogFields f = example();
    f.method = c.method;
    f.host = c.host;
    f.target = c.target;
    std::string line = formatRequestLogLine(f, false);
    EXPECT_EQ(line, "2026/05/19 09:26:12 \"" + c.quoted +
                        " HTTP/1.1\" from 192.0.2.20:51234 - 401 13B in 48.211\xc2\xb5s\n")
        << c.target;
  }
}

// The longest line there is, in colour: every byte sent escaped, the widest
// numbers and duration. It is written whole, after what the buffer held.
TEST_F(LogZone, TheLongestLineIsWrittenWhole) {
  // Each \x01 grows to the four characters \x01 in text, so the three fields together take 3 *
  // 3000 * 4 = 36000 bytes.
  const std::string sent(3000, '\x01');
  std::string escaped;
  for (std::size_t i = 0; i < sent.size(); ++i) escaped += "\\x01";
  RequestLogFields f = example();
  f.method = sent;
  f.host = sent;
  f.target = sent;
  f.remote = "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535";
  // Any status below 200 is blue and any duration below 500 ms green, negative ones included.
  f.status = std::numeric_limits<int>::min();
  f.bytes = std::numeric_limits<std::uint64_t>::max();
  f.duration = nanoseconds(std::numeric_limits<std::int64_t>::min());
  std::string line = "held\n";
  appendRequestLogLine(line, f, true);
  EXPECT_EQ(line,
            "held\n2026/05/19 09:26:12 "
            "\x1b[36m\"\x1b[0m"
            "\x1b[35;1m" +
                escaped +
                " \x1b[0m"
                "\x1b[36mhttp://" +
                escaped + escaped +
                " HTTP/1.1\" \x1b[0m"
                "from [ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535 - "
                "\x1b[34;1m-2147483648\x1b[0m"
                "\x1b[34;1m 18446744073709551615B\x1b[0m"
                " in "
                "\x1b[32m" +
                formatDuration(f.duration) + "\x1b[0m\n");
}

}  // namespace
}  // namespace tarnwick::log
