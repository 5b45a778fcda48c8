// The package rows, the journal line count and query values.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "api/packages.hpp"
#include "api/services.hpp"

namespace tarnwick::api {
namespace {

// The package rows of an application whose configuration manages `names`.
std::vector<PackageResponse> rows(std::vector<std::string> names, const dbus::UpdateMap* map) {
  boost::asio::io_context ioc;
  app::Log log(-1, -1);
  config::Config cfg;
  cfg.Packages.Managed = std::move(names);
  app::Application application(std::move(cfg), ioc.get_executor(), log);
  return PackageHandler(application).buildResponse(map);
}

TEST(PackageHandler, RowsFollowConfigurationOrder) {
  dbus::UpdateMap map{
      {"a", "a;2.0-1;amd64;main"}, {"b", "b;1.1;all;x"}, {"noversion", "noversion"}};
  JsonWriter w;
  writeList(w, rows({"b", "a", "b", "noversion", "c"}, &map));
  EXPECT_EQ(w.str(),
            "[{\"name\":\"b\",\"hasUpdate\":true,\"newVersion\":\"1.1\"},"
            "{\"name\":\"a\",\"hasUpdate\":true,\"newVersion\":\"2.0-1\"},"
            "{\"name\":\"b\",\"hasUpdate\":true,\"newVersion\":\"1.1\"},"
            "{\"name\":\"noversion\",\"hasUpdate\":true},"
            "{\"name\":\"c\",\"hasUpdate\":false}]");
  JsonWriter none;
  writeList(none, rows({"b", "a", "b", "noversion", "c"}, nullptr));
  EXPECT_EQ(none.str().find("true"), std::string::npos);

  JsonWriter e;
  writeList(e, rows({}, &map));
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
