#include "log/prefix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/fixtures.hpp"

namespace tarnwick::log {
namespace {

using namespace std::chrono_literals;

// Local time in a zone with summer time for the prefix tests.
class PrefixZone : public testing::LocalZoneTest {
 protected:
  void SetUp() override {
    LocalZoneTest::SetUp();
    use("CET-1CEST,M3.5.0,M10.5.0/3");
  }
};

// 2026-05-19T07:26:12Z, 09:26:12 in central European summer time.
const auto kMay19 = std::chrono::system_clock::time_point(std::chrono::seconds(1779175572));

TEST_F(PrefixZone, Prefix) {
  EXPECT_EQ(formatLogPrefix(kMay19), "2026/05/19 09:26:12 ");
  use("UTC0");
  EXPECT_EQ(formatLogPrefix(kMay19), "2026/05/19 07:26:12 ");
  EXPECT_EQ(formatLogPrefix(std::chrono::system_clock::time_point{}), "1970/01/01 00:00:00 ");
  use("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(formatLogPrefix(kMay19 - 4h), "2026/05/18 23:26:12 ");
}

// Each thread keeps the text of the last second it showed: a change of the
// zone's offset between two seconds in a row, or a zone set anew within the
// same second, must show at once.
TEST_F(PrefixZone, PrefixAcrossOffsetChanges) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    const char* zone;
    std::int64_t at;  // seconds since the epoch, shown in this order
    const char* want;
  };
  const Case cases[] = {
      // Central Europe, 2026-03-29 01:00Z: 02:00 becomes 03:00.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774745999, "2026/03/29 01:59:59 "},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774746000, "2026/03/29 03:00:00 "},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774745999, "2026/03/29 01:59:59 "},
      // 2026-10-25 01:00Z: 03:00 becomes 02:00, the hour shown twice.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792889999, "2026/10/25 02:59:59 "},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792890000, "2026/10/25 02:00:00 "},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792890001, "2026/10/25 02:00:01 "},
      // Half an hour on Lord Howe Island, 2026-04-04 15:00Z and 2026-10-03 15:30Z.
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", 1775314799, "2026/04/05 01:59:59 "},
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", 1775314800, "2026/04/05 01:30:00 "},
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", 1791041399, "2026/10/04 01:59:59 "},
      {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", 1791041400, "2026/10/04 02:30:00 "},
      // The same second in three zones in a row.
      {"UTC0", 1791041400, "2026/10/03 15:30:00 "},
      {"EST5EDT,M3.2.0,M11.1.0", 1791041400, "2026/10/03 11:30:00 "},
      {"EST5", 1791041400, "2026/10/03 10:30:00 "},
  };
  const char* zone = "";
  for (const auto& c : cases) {
    if (std::string_view(zone) != c.zone) use(zone = c.zone);
    const auto t = system_clock::time_point(seconds(c.at));
    EXPECT_EQ(formatLogPrefix(t + 999ms), c.want) << c.zone << " " << c.at;
    std::string out = "kept ";
    appendLogPrefix(out, t);
    EXPECT_EQ(out, std::string("kept ") + c.want);
  }
}

}  // namespace
}  // namespace tarnwick::log
