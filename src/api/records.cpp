#include "api/records.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

namespace tarnwick::api {

void writeRecord(JsonWriter& w, const systemd::UnitStatus& s) {
  w.beginObject();
  w.key("name").string(s.name);
  w.key("activeState").string(s.activeState);
  w.key("subState").string(s.subState);
  w.key("loadState").string(s.loadState);
  w.endObject();
}

void writeRecord(JsonWriter& w, const systemd::TimerStatus& s) {
  w.beginObject();
  w.key("name").string(s.name);
  w.key("activeState").string(s.activeState);
  w.key("subState").string(s.subState);
  w.key("nextElapseUSecRealtime").u64(s.nextElapseUSecRealtime);
  w.key("lastTriggerUSec").u64(s.lastTriggerUSec);
  w.endObject();
}

void writeRecord(JsonWriter& w, const journal::LogEntry& e) {
  w.beginObject();
  w.key("timestamp").timeMicros(e.timestampUSec);
  w.key("priority").i64(e.priority);
  w.key("message").string(e.message);
  if (!e.cursor.empty()) w.key("cursor").string(e.cursor);
  w.endObject();
}

namespace {

void writePackageMembers(JsonWriter& w, const PackageResponse& p) {
  w.key("name").string(p.name);
  w.key("hasUpdate").boolean(p.hasUpdate);
  if (!p.newVersion.empty()) w.key("newVersion").string(p.newVersion);
}

}  // namespace

void writeRecord(JsonWriter& w, const PackageResponse& p) {
  w.beginObject();
  writePackageMembers(w, p);
  w.endObject();
}

void writePackageList(JsonWriter& w, const std::vector<PackageResponse>& items) {
  w.beginArray();
  for (const auto& p : items) {
    w.beginObject();
    writePackageMembers(w, p);
    if (p.installedKnown) {
      w.key("installedVersion");
      if (p.installedVersion)
        w.string(*p.installedVersion);
      else
        w.raw("null");
    }
    w.key("security").boolean(p.security);
    w.endObject();
  }
  w.endArray();
}

namespace {

void writeUnitFacts(JsonWriter& w, const systemd::UnitFacts& u) {
  w.key("description").string(u.description);
  w.key("activeState").string(u.activeState);
  w.key("subState").string(u.subState);
  w.key("loadState").string(u.loadState);
  w.key("unitFileState").string(u.unitFileState);
  w.key("activeEnterTimestamp").u64(u.activeEnterTimestamp);
  w.key("inactiveEnterTimestamp").u64(u.inactiveEnterTimestamp);
  w.key("stateChangeTimestamp").u64(u.stateChangeTimestamp);
}

void writeOutcome(JsonWriter& w, const systemd::ServiceOutcome& o) {
  w.key("result").string(o.result);
  w.key("execMainCode").i64(o.execMainCode);
  w.key("execMainStatus").i64(o.execMainStatus);
  w.key("nRestarts").u64(o.nRestarts);
}

}  // namespace

void writeRecord(JsonWriter& w, const systemd::ServiceDetails& d) {
  w.beginObject();
  w.key("name").string(d.name);
  writeUnitFacts(w, d.unit);
  writeOutcome(w, d.outcome);
  if (d.memoryCurrent) w.key("memoryCurrent").u64(*d.memoryCurrent);
  w.endObject();
}

void writeRecord(JsonWriter& w, const systemd::TimerDetails& d) {
  w.beginObject();
  w.key("name").string(d.name);
  writeUnitFacts(w, d.unit);
  w.key("result").string(d.result);
  w.key("nextElapseUSecRealtime").u64(d.nextElapseUSecRealtime);
  w.key("lastTriggerUSec").u64(d.lastTriggerUSec);
  if (d.hasTimer) {
    w.key("lastTrigger").beginObject();
    w.key("unit").string(d.triggerUnit);
    writeOutcome(w, d.trigger);
    w.endObject();
  }
  w.endObject();
}

systemd::UnitStatus servicePlaceholder(const std::string& name) {
  return {.name = name, .activeState = "", .subState = "", .loadState = "not-found"};
}

systemd::TimerStatus timerPlaceholder(const std::string& name) {
  return {.name = name,
          .activeState = "not-found",
          .subState = "",
          .nextElapseUSecRealtime = 0,
          .lastTriggerUSec = 0};
}

// Unreadable details look like the lists' placeholders: "not-found" where
// the list puts it, everything else empty or 0.
systemd::ServiceDetails serviceDetailsPlaceholder(const std::string& name) {
  systemd::ServiceDetails d;
  d.name = name;
  d.unit.loadState = servicePlaceholder(name).loadState;
  return d;
}

systemd::TimerDetails timerDetailsPlaceholder(const std::string& name) {
  systemd::TimerDetails d;
  d.name = name;
  d.unit.activeState = timerPlaceholder(name).activeState;
  return d;
}

namespace {

std::optional<std::string> decodeForm(std::string_view part) {
  auto pct = boost::urls::make_pct_string_view(part);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = false;
  std::string out;
  for (char c : boost::urls::decode_view(*pct, opts)) out.push_back(c);
  return out;
}

}  // namespace

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = decodeForm(pair.substr(0, eq));
    auto v = decodeForm(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

}  // namespace tarnwick::api
