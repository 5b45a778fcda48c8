// The update cache's freshness edge with an injected clock, and the package rows.
#include <gtest/gtest.h>

#include "api/packages.hpp"
#include "api/services.hpp"

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PackageUpdateCache, FreshForExactlyThreeHundredSeconds) {
  Clock::time_point now = Clock::now();
  packageUpdateCache cache([&] { return now; });
  EXPECT_EQ(cache.get(), nullptr);

  auto empty = std::make_shared<const dbus::UpdateMap>();
  cache.set(empty);
  // An empty map is a valid answer: nothing pending.
  EXPECT_EQ(cache.get(), empty);
  now += 300s;
  EXPECT_EQ(cache.get(), empty);
  now += 1ns;
  EXPECT_EQ(cache.get(), nullptr);

  cache.set(std::make_shared<const dbus::UpdateMap>(dbus::UpdateMap{{"a", "a;2;all;x"}}));
  ASSERT_NE(cache.get(), nullptr);
  cache.invalidate();
  EXPECT_EQ(cache.get(), nullptr);
}

TEST(PackageHandler, RowsFollowConfigurationOrder) {
  config::PackagesConfig cfg;
  cfg.Managed = {"b", "a", "b", "noversion", "c"};
  packageUpdateCache cache;
  packageHandler h(cfg, cache);
  dbus::UpdateMap map{
      {"a", "a;2.0-1;amd64;main"}, {"b", "b;1.1;all;x"}, {"noversion", "noversion"}};
  auto rows = h.buildResponse(&map);
  JsonWriter w;
  writeList(w, rows);
  EXPECT_EQ(w.str(),
            "[{\"name\":\"b\",\"hasUpdate\":true,\"newVersion\":\"1.1\"},"
            "{\"name\":\"a\",\"hasUpdate\":true,\"newVersion\":\"2.0-1\"},"
            "{\"name\":\"b\",\"hasUpdate\":true,\"newVersion\":\"1.1\"},"
            "{\"name\":\"noversion\",\"hasUpdate\":true},"
            "{\"name\":\"c\",\"hasUpdate\":false}]");
  JsonWriter none;
  writeList(none, h.buildResponse(nullptr));
  EXPECT_EQ(none.str().find("true"), std::string::npos);

  config::PackagesConfig nothing;
  packageHandler empty(nothing, cache);
  JsonWriter e;
  writeList(e, empty.buildResponse(&map));
  EXPECT_EQ(e.str(), "[]");
}

TEST(LogLineCount, ParsesOnlyWholeNumbersInRange) {
  struct Case {
    const char* query;
    int want;
  };
  const Case cases[] = {
      {"", 100},
      {"lines=", 100},
      {"lines=0", 100},
      {"lines=-5", 100},
      {"lines=5001", 100},
      {"lines=abc", 100},
      {"lines=%207", 100},
      {"lines=+7", 7},
      {"lines=%2B7", 7},
      {"lines=007", 7},
      {"lines=5000", 5000},
      {"lines=1", 1},
      {"lines=7x", 100},
      {"lines=3&lines=9", 3},
      {"other=1&lines=12", 12},
      {"lines=++7", 100},
      {"lines=99999999999999999999", 100},
  };
  for (const auto& c : cases) EXPECT_EQ(logLineCount(c.query), c.want) << c.query;
}

TEST(QueryValue, FirstValueDecoded) {
  EXPECT_EQ(queryValue("forceRefresh=true", "forceRefresh"), "true");
  EXPECT_EQ(queryValue("forceRefresh=TRUE", "forceRefresh"), "TRUE");
  EXPECT_EQ(queryValue("a=1&forceRefresh=true&forceRefresh=false", "forceRefresh"), "true");
  EXPECT_EQ(queryValue("a=b+c", "a"), "b+c");
  EXPECT_EQ(queryValue("a=%zz&a=2", "a"), "2");
  EXPECT_EQ(queryValue("forceRefresh", "forceRefresh"), "");
  EXPECT_EQ(queryValue("x=1", "forceRefresh"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::api
