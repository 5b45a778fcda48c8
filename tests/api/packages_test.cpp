// The package rows, the journal line count and query values.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "api/packages.hpp"
#include "api/units.hpp"

namespace tarnwick::api {
namespace {

// The package rows of an application whose configuration manages `names`.
std::vector<PackageResponse> listRows(std::vector<std::string> names,
                                      const state::PackageList* list) {
  // Lends its executor to the application and is never run: buildResponse works out the rows
  // directly from the list it is given.
  boost::asio::io_context ioc;
  log::Log log(-1, -1);
  config::Config cfg;
  cfg.packages.managed = std::move(names);
  state::Application application(std::move(cfg), ioc.get_executor(), log);
  return PackageHandler(application).buildResponse(list);
}

// A null map becomes a null list, which stands for no list at all, unlike a list without updates.
// Otherwise the map is wrapped with no security names and with the installed versions unknown.
std::vector<PackageResponse> rows(std::vector<std::string> names,
                                  const packagekit::UpdateMap* map) {
  if (map == nullptr) return listRows(std::move(names), nullptr);
  const state::PackageList list{packagekit::Updates{*map, true, {}}, std::nullopt};
  return listRows(std::move(names), &list);
}

TEST(PackageHandler, RowsFollowConfigurationOrder) {
  // The values are PackageKit package ids, name;version;arch;data. The new version is the second
  // field, and "noversion" has no such field.
  packagekit::UpdateMap map{
      {"a", "a;2.0-1;amd64;main"}, {"b", "b;1.1;all;x"}, {"noversion", "noversion"}};
  JsonWriter w;
  // The rows follow the configured names and not the map's order: b comes first and appears twice
  // because it is configured twice. An id without a version still counts as an update but leaves
  // newVersion out.
  writeList(w, rows({"b", "a", "b", "noversion", "c"}, &map));
  EXPECT_EQ(w.str(),
            "[{\"name\":\"b\",\"hasUpdate\":true,\"newVersion\":\"1.1\"},"
            "{\"name\":\"a\",\"hasUpdate\":true,\"newVersion\":\"2.0-1\"},"
            "{\"name\":\"b\",\"hasUpdate\":true,\"newVersion\":\"1.1\"},"
            "{\"name\":\"noversion\",\"hasUpdate\":true},"
            "{\"name\":\"c\",\"hasUpdate\":false}]");
  JsonWriter none;
  // Without a list the rows are still written, but none may claim an update.
  writeList(none, rows({"b", "a", "b", "noversion", "c"}, nullptr));
  EXPECT_EQ(none.str().find("true"), std::string::npos);

  JsonWriter e;
  // The map has updates, yet no package is managed, so none of them gets a row.
  writeList(e, rows({}, &map));
  EXPECT_EQ(e.str(), "[]");
}

// The list's records gain the installed version and the security mark after
// the summary's members; the summary's records stay as they were.
TEST(PackageHandler, ListRecordsAddInstalledVersionAndSecurity) {
  packagekit::UpdateMap map{{"sec", "sec;1.1;all;debian-box-security-"},
                            {"plain", "plain;2.0;all;x"}};
  // The set in Updates names the packages with a security update. The four names below cover a
  // security update, an ordinary update, an installed package without an update, and one that is
  // not installed.
  state::PackageList known{
      packagekit::Updates{map, true, {"sec"}},
      packagekit::InstalledMap{{"sec", "1.0"}, {"plain", "1.9"}, {"same", "3"}}};
  const std::vector<std::string> names{"sec", "plain", "same", "absent"};
  JsonWriter list;
  writePackageList(list, listRows(names, &known));
  EXPECT_EQ(list.str(),
            "[{\"name\":\"sec\",\"hasUpdate\":true,\"newVersion\":\"1.1\","
            "\"installedVersion\":\"1.0\",\"security\":true},"
            "{\"name\":\"plain\",\"hasUpdate\":true,\"newVersion\":\"2.0\","
            "\"installedVersion\":\"1.9\",\"security\":false},"
            "{\"name\":\"same\",\"hasUpdate\":false,\"installedVersion\":\"3\","
            "\"security\":false},"
            "{\"name\":\"absent\",\"hasUpdate\":false,\"installedVersion\":null,"
            "\"security\":false}]");
  JsonWriter summary;
  // The same rows through the other writer, which must ignore the two additional members.
  writeList(summary, listRows(names, &known));
  EXPECT_EQ(summary.str(),
            "[{\"name\":\"sec\",\"hasUpdate\":true,\"newVersion\":\"1.1\"},"
            "{\"name\":\"plain\",\"hasUpdate\":true,\"newVersion\":\"2.0\"},"
            "{\"name\":\"same\",\"hasUpdate\":false},{\"name\":\"absent\",\"hasUpdate\":false}]");

  // Installed versions unknown: left out, never shown as "not installed".
  state::PackageList unknown{packagekit::Updates{map, true, {"sec"}}, std::nullopt};
  // A missing map of installed versions drops the member, whereas a known map without the name, as
  // for "absent" above, gives null. Readers can thus tell unknown from not installed.
  JsonWriter partial;
  writePackageList(partial, listRows({"sec", "absent"}, &unknown));
  EXPECT_EQ(partial.str(),
            "[{\"name\":\"sec\",\"hasUpdate\":true,\"newVersion\":\"1.1\",\"security\":true},"
            "{\"name\":\"absent\",\"hasUpdate\":false,\"security\":false}]");
  JsonWriter none;
  writePackageList(none, listRows({"sec"}, nullptr));
  EXPECT_EQ(none.str(), "[{\"name\":\"sec\",\"hasUpdate\":false,\"security\":false}]");
}

// The accepted range is 1 to 5000. Anything else falls back to 100 and is not clamped, so 5001
// gives 100 and not 5000.
TEST(LogLineCount, ParsesOnlyWholeNumbersInRange) {
  struct Case {
    const char* query;
    int want;
  };
  // %20 decodes to a space, which is refused in front of the number. A plus sign stays a plus
  // sign, and one of them is accepted. Leading zeros are harmless, the first of two values counts,
  // and a number too large for the type gives the default.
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
  // A plus sign is not turned into a space here, unlike in form encoding.
  EXPECT_EQ(queryValue("a=b+c", "a"), "b+c");
  // A pair with a broken escape is skipped as if it were absent, so the second one supplies the
  // value.
  EXPECT_EQ(queryValue("a=%zz&a=2", "a"), "2");
  // A key without "=" is present with an empty value, which differs from the nullopt for a key
  // that is not there.
  EXPECT_EQ(queryValue("forceRefresh", "forceRefresh"), "");
  EXPECT_EQ(queryValue("x=1", "forceRefresh"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::api
