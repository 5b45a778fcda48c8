#include "api/records.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

namespace tarnwick::api {

void writeRecord(JsonWriter& w, const dbus::UnitStatus& s) {
  w.beginObject();
  w.key("name").string(s.Name);
  w.key("activeState").string(s.ActiveState);
  w.key("subState").string(s.SubState);
  w.key("loadState").string(s.LoadState);
  w.endObject();
}

void writeRecord(JsonWriter& w, const dbus::TimerStatus& s) {
  w.beginObject();
  w.key("name").string(s.Name);
  w.key("activeState").string(s.ActiveState);
  w.key("subState").string(s.SubState);
  w.key("nextElapseUSecRealtime").u64(s.NextElapseUSecRealtime);
  w.key("lastTriggerUSec").u64(s.LastTriggerUSec);
  w.endObject();
}

void writeRecord(JsonWriter& w, const journal::LogEntry& e) {
  w.beginObject();
  w.key("timestamp").timeMicros(e.TimestampUSec);
  w.key("priority").i64(e.Priority);
  w.key("message").string(e.Message);
  if (!e.Cursor.empty()) w.key("cursor").string(e.Cursor);
  w.endObject();
}

namespace {

void writePackageMembers(JsonWriter& w, const PackageResponse& p) {
  w.key("name").string(p.Name);
  w.key("hasUpdate").boolean(p.HasUpdate);
  if (!p.NewVersion.empty()) w.key("newVersion").string(p.NewVersion);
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
    if (p.InstalledKnown) {
      // Once the key is out, a value must follow on both branches, or the JSON would be malformed.
      w.key("installedVersion");
      if (p.InstalledVersion)
        w.string(*p.InstalledVersion);
      else
        w.raw("null");
    }
    w.key("security").boolean(p.Security);
    w.endObject();
  }
  w.endArray();
}

namespace {

void writeUnitFacts(JsonWriter& w, const dbus::UnitFacts& u) {
  w.key("description").string(u.Description);
  w.key("activeState").string(u.ActiveState);
  w.key("subState").string(u.SubState);
  w.key("loadState").string(u.LoadState);
  w.key("unitFileState").string(u.UnitFileState);
  w.key("activeEnterTimestamp").u64(u.ActiveEnterTimestamp);
  w.key("inactiveEnterTimestamp").u64(u.InactiveEnterTimestamp);
  w.key("stateChangeTimestamp").u64(u.StateChangeTimestamp);
}

// Timer details call this inside the nested "lastTrigger" object, which keeps this "result" apart
// from the timer's own.
void writeOutcome(JsonWriter& w, const dbus::ServiceOutcome& o) {
  w.key("result").string(o.Result);
  w.key("execMainCode").i64(o.ExecMainCode);
  w.key("execMainStatus").i64(o.ExecMainStatus);
  w.key("nRestarts").u64(o.NRestarts);
}

}  // namespace

void writeRecord(JsonWriter& w, const dbus::ServiceDetails& d) {
  w.beginObject();
  w.key("name").string(d.Name);
  writeUnitFacts(w, d.Unit);
  writeOutcome(w, d.Outcome);
  // A known value of 0 is still written; only an empty optional leaves the member out.
  if (d.MemoryCurrent) w.key("memoryCurrent").u64(*d.MemoryCurrent);
  w.endObject();
}

void writeRecord(JsonWriter& w, const dbus::TimerDetails& d) {
  w.beginObject();
  w.key("name").string(d.Name);
  writeUnitFacts(w, d.Unit);
  w.key("result").string(d.Result);
  w.key("nextElapseUSecRealtime").u64(d.NextElapseUSecRealtime);
  w.key("lastTriggerUSec").u64(d.LastTriggerUSec);
  if (d.hasTimer) {
    w.key("lastTrigger").beginObject();
    w.key("unit").string(d.TriggerUnit);
    writeOutcome(w, d.Trigger);
    w.endObject();
  }
  w.endObject();
}

dbus::UnitStatus servicePlaceholder(const std::string& name) {
  return {.Name = name, .ActiveState = "", .SubState = "", .LoadState = "not-found"};
}

// The timer record has no load state, so "not-found" goes into the active state here.
dbus::TimerStatus timerPlaceholder(const std::string& name) {
  return {.Name = name,
          .ActiveState = "not-found",
          .SubState = "",
          .NextElapseUSecRealtime = 0,
          .LastTriggerUSec = 0};
}

// Unreadable details look like the lists' placeholders: "not-found" where
// the list puts it, everything else empty or 0.
dbus::ServiceDetails serviceDetailsPlaceholder(const std::string& name) {
  dbus::ServiceDetails d;
  d.Name = name;
  // Taken from the list's placeholder so that both views keep the same word.
  d.Unit.LoadState = servicePlaceholder(name).LoadState;
  return d;
}

dbus::TimerDetails timerDetailsPlaceholder(const std::string& name) {
  dbus::TimerDetails d;
  d.Name = name;
  d.Unit.ActiveState = timerPlaceholder(name).ActiveState;
  return d;
}

namespace {

// Validates the escapes first and gives nullopt if one is malformed. Decodes once: "a%20b+c"
// becomes "a b+c", and "%2541" becomes "%41".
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
    // Without the npos check, amp + 1 would wrap to 0 and the last pair would be read forever.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Tested before decoding, so a raw ";" drops the whole pair but "%3B" passes.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    // Splits at the first "=": "a=b=c" gives "a" and "b=c". A pair without "=" is all key with an
    // empty value, so a bare "flag" is found as "", not nullopt.
    auto k = decodeForm(pair.substr(0, eq));
    auto v = decodeForm(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Skipping lets a later pair answer: for key "n", "n=%zz&n=5" gives "5".
    if (!k || !v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

}  // namespace tarnwick::api
