// The exposition writer: escapes, number forms and line shapes that a
// Prometheus parser reads back to the same series.
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwick::metrics {
namespace {

TEST(MetricsText, LabelValuesAndHelpAreEscaped) {
  struct Case {
    std::string name, value, line;
  };
  // Only the backslash, the quote and the line feed are escaped. Were line feeds replaced before
  // backslashes in separate passes, the new backslash would be doubled and the value would read
  // back as a backslash and an "n".
  const Case cases[] = {
      {"plain", "tw-active.service", "m{unit=\"tw-active.service\"} 1\n"},
      {"empty", "", "m{unit=\"\"} 1\n"},
      {"quote", "a\"b", "m{unit=\"a\\\"b\"} 1\n"},
      {"backslash", "a\\b", "m{unit=\"a\\\\b\"} 1\n"},
      // A literal backslash-n must not read back as a line feed.
      {"backslash then n", "a\\nb", "m{unit=\"a\\\\nb\"} 1\n"},
      {"line feed", "a\nb", "m{unit=\"a\\nb\"} 1\n"},
      {"carriage return and tab stay", "a\r\tb", "m{unit=\"a\r\tb\"} 1\n"},
      {"UTF-8 stays", "caf\xc3\xa9@\xe2\x82\xac", "m{unit=\"caf\xc3\xa9@\xe2\x82\xac\"} 1\n"},
      {"braces and commas stay", "x{a=\"1\",b}", "m{unit=\"x{a=\\\"1\\\",b}\"} 1\n"},
  };
  for (const auto& c : cases) {
    Exposition out;
    out.sample("m", {{"unit", c.value}}, std::uint64_t{1});
    EXPECT_EQ(out.str(), c.line) << c.name;
  }

  Exposition out;
  // Help text stands outside quotes, so its quotes stay as they are; only backslash and line feed
  // are escaped.
  out.family("m", "gauge", "Say \"hi\" to C:\\ and\nmore.");
  EXPECT_EQ(out.str(), "# HELP m Say \"hi\" to C:\\\\ and\\nmore.\n# TYPE m gauge\n");
}

TEST(MetricsText, SampleValues) {
  struct Case {
    double value;
    std::string text;
  };
  // The microsecond stamp needs 16 significant digits, far more than the six a stream prints by
  // default. Texts are compared rather than numbers, which also lets NaN be checked, as it never
  // equals itself.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-9, "1e-09"},
      // Timestamps keep their microseconds.
      {1797757362.001395, "1797757362.001395"},
      {1747699200, "1747699200"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSampleValue(c.value), c.text) << c.text;

  Exposition out;
  // The largest uint64 has to stay an integer: a double would round it to 18446744073709551616.
  out.sample("big_total", {}, std::uint64_t{18446744073709551615u});
  out.sample("two", {{"a", "1"}, {"b", "2"}}, 0.5);
  EXPECT_EQ(out.str(), "big_total 18446744073709551615\ntwo{a=\"1\",b=\"2\"} 0.5\n");
}

// The writer adds "_bucket" to the name and le after the caller's labels. Without other labels le
// stands alone, with no comma before it, and an infinite bound is spelled "+Inf".
TEST(MetricsText, BucketsPutLeLast) {
  Exposition out;
  out.bucket("d_seconds", {{"route", "/api/status"}}, 0.005, 3);
  out.bucket("d_seconds", {}, std::numeric_limits<double>::infinity(), 4);
  EXPECT_EQ(out.str(),
            "d_seconds_bucket{route=\"/api/status\",le=\"0.005\"} 3\n"
            "d_seconds_bucket{le=\"+Inf\"} 4\n");
}

}  // namespace
}  // namespace tarnwick::metrics
