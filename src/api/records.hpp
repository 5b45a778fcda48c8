// The API's records and their JSON form, members in their fixed order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "journal/reader.hpp"
#include "systemd/client.hpp"

namespace tarnwick::api {

// One managed package with its pending update.
struct PackageResponse {
  std::string name;
  bool hasUpdate = false;
  std::string newVersion;  // left out of the JSON when empty
  // Written only by writePackageList; the summary's records keep their shape.
  bool installedKnown = false;                  // false: installedVersion left out
  std::optional<std::string> installedVersion;  // nullopt: not installed (null)
  bool security = false;                        // the pending update is a security one
};

void writeRecord(JsonWriter& w, const systemd::UnitStatus& s);
void writeRecord(JsonWriter& w, const systemd::TimerStatus& s);
void writeRecord(JsonWriter& w, const journal::LogEntry& e);
void writeRecord(JsonWriter& w, const PackageResponse& p);
void writeRecord(JsonWriter& w, const systemd::ServiceDetails& d);
void writeRecord(JsonWriter& w, const systemd::TimerDetails& d);

template <typename T>
void writeList(JsonWriter& w, const std::vector<T>& items) {
  w.beginArray();
  for (const auto& item : items) writeRecord(w, item);
  w.endArray();
}

// GET /api/packages' list: each record as writeRecord writes it, then
// "installedVersion" (left out while unknown) and "security".
void writePackageList(JsonWriter& w, const std::vector<PackageResponse>& items);

// What a list shows for a unit whose state could not be read.
systemd::UnitStatus servicePlaceholder(const std::string& name);
systemd::TimerStatus timerPlaceholder(const std::string& name);
systemd::ServiceDetails serviceDetailsPlaceholder(const std::string& name);
systemd::TimerDetails timerDetailsPlaceholder(const std::string& name);

// First value of a query parameter, percent-decoded ("+" stays a "+", so that
// lines=+7 means seven);
// nullopt when absent. Pairs with malformed escapes are skipped.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace tarnwick::api
