// The decoding of what the bus delivers: a GetAll reply's properties (and the
// unit details read from them) and PackageKit's signals, from messages built
// here with sd-bus from the input. The input chooses the message's member and
// body, of the signature the client expects or of any other; what is decoded
// must be what was put in, and no more text than was put in.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "check.hpp"
#include "dbus/connection.hpp"
#include "dbus/packagekit.hpp"
#include "dbus/properties.hpp"
#include "dbus/systemd.hpp"
#include "util/utf8.hpp"

namespace {

using tarnwick::fuzz::check;
using tarnwick::fuzz::fail;
namespace dbus = tarnwick::dbus;

// Messages need a bus to be made on, not a peer: one whose descriptor is half
// of a socket pair, never read.
sd_bus* bus() {
  static sd_bus* b = [] {
    int fds[2];
    sd_bus* made = nullptr;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || sd_bus_new(&made) < 0 ||
        sd_bus_set_fd(made, fds[0], fds[0]) < 0 || sd_bus_start(made) < 0)
      fail("cannot make a bus for messages");
    return made;
  }();
  return b;
}

struct Member {
  const char* interface;
  const char* member;
  const char* signature;  // the body the client expects
};

const Member kMembers[] = {
    {"org.freedesktop.DBus.Properties", "GetAll", "a{sv}"},
    {"org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as"},
    {"org.freedesktop.PackageKit.Transaction", "ErrorCode", "us"},
    {"org.freedesktop.PackageKit.Transaction", "Finished", "uu"},
    {"org.freedesktop.PackageKit.Transaction", "RequireRestart", "us"},
    {"org.freedesktop.PackageKit.Transaction", "Package", "uss"},
    {"org.freedesktop.DBus", "NameOwnerChanged", "sss"},
    {"org.freedesktop.PackageKit.Transaction", "ItemProgress", "sus"},
};

const char* const kKeys[] = {
    "Description",   "ActiveState",          "SubState",       "LoadState",
    "UnitFileState", "ActiveEnterTimestamp", "NRestarts",      "StateChangeTimestamp",
    "Result",        "ExecMainCode",         "ExecMainStatus", "InactiveEnterTimestamp",
    "Status",        "Percentage",           "MemoryCurrent",  "org.freedesktop.PackageKit",
};

bool isBasic(char t) {
  return std::string_view("ybnqiuxtdsog").find(t) != std::string_view::npos;
}

// One value as the client keeps it, for what is expected of it.
using Value = dbus::PropertyValue;

// A message body put together from the input, with a record of what went in.
class Builder {
 public:
  Builder(FuzzedDataProvider& in, sd_bus_message* m) : in_(in), m_(m) {}

  // A complete type: mostly basic, with arrays, variants and structures.
  std::string type(int depth = 0) {
    const int pick = in_.ConsumeIntegralInRange(0, depth >= 3 ? 11 : 15);
    if (pick < 12) return std::string(1, "ybnqiuxtdsog"[pick]);
    if (pick == 12) return "v";
    if (pick == 13) return "a" + type(depth + 1);
    if (pick == 14)
      return "a{" + std::string(1, "sutyo"[in_.ConsumeIntegralInRange(0, 4)]) + type(depth + 1) +
             "}";
    std::string fields = "(";
    for (int n = in_.ConsumeIntegralInRange(1, 3); n > 0; --n) fields += type(depth + 1);
    return fields + ")";
  }

  // Appends one value of the complete type at sig[pos], advancing pos; false
  // when sd-bus refused it (the input is then of no further use).
  bool value(const std::string& sig, std::size_t& pos, Value* out = nullptr) {
    const char t = sig[pos++];
    if (isBasic(t)) return basic(t, out);
    if (t == 'v') {
      const std::string inner =
          in_.ConsumeBool() ? type() : std::string(1, "sutiob"[in_.ConsumeIntegralInRange(0, 5)]);
      if (sd_bus_message_open_container(m_, 'v', inner.c_str()) < 0) return false;
      std::size_t at = 0;
      if (!value(inner, at, out)) return false;
      if (out) out->signature = inner;
      return sd_bus_message_close_container(m_) >= 0;
    }
    const std::size_t start = pos;
    if (t == 'a') {
      skipType(sig, pos);
      const std::string element = sig.substr(start, pos - start);
      if (sd_bus_message_open_container(m_, 'a', element.c_str()) < 0) return false;
      for (int n = in_.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        std::size_t at = 0;
        if (!value(element, at)) return false;
      }
      return sd_bus_message_close_container(m_) >= 0;
    }
    // A structure or a dictionary entry.
    const bool entry = t == '{';
    pos = start - 1;
    skipType(sig, pos);
    const std::string fields = sig.substr(start, pos - start - 1);
    if (sd_bus_message_open_container(m_, entry ? 'e' : 'r', fields.c_str()) < 0) return false;
    for (std::size_t at = 0; at < fields.size();)
      if (!value(fields, at)) return false;
    return sd_bus_message_close_container(m_) >= 0;
  }

  // A property dictionary: known keys and others, any values, each entry
  // recorded in `entries` in order.
  bool dictionary(std::vector<std::pair<std::string, Value>>& entries) {
    if (sd_bus_message_open_container(m_, 'a', "{sv}") < 0) return false;
    for (int n = in_.ConsumeIntegralInRange(0, 12); n > 0; --n) {
      if (sd_bus_message_open_container(m_, 'e', "sv") < 0) return false;
      const std::string key =
          in_.ConsumeBool() ? kKeys[in_.ConsumeIntegralInRange<std::size_t>(0, 15)] : text(16);
      Value v;
      std::size_t at = 0;
      if (sd_bus_message_append_basic(m_, 's', key.c_str()) < 0 || !value("v", at, &v) ||
          sd_bus_message_close_container(m_) < 0)
        return false;
      texts_ += key.size();
      entries.emplace_back(key, v);
    }
    return sd_bus_message_close_container(m_) >= 0;
  }

  // Every byte of text that went in.
  std::size_t texts() const { return texts_; }

 private:
  // Past the complete type at sig[pos].
  static void skipType(const std::string& sig, std::size_t& pos) {
    const char c = sig[pos++];
    if (c == 'a') {
      skipType(sig, pos);
    } else if (c == '(' || c == '{') {
      const char close = c == '(' ? ')' : '}';
      while (sig[pos] != close) skipType(sig, pos);
      ++pos;
    }
  }

  // Text that sd-bus takes: valid UTF-8 without NUL.
  std::string text(std::size_t most) {
    std::string s = in_.ConsumeRandomLengthString(most);
    s = s.substr(0, s.find('\0'));
    if (!tarnwick::util::validUtf8(s))
      for (char& c : s)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return s;
  }

  // An integer of the type's own width, kept as the client keeps it.
  template <typename T>
  int number(char t, Value& v) {
    T x = in_.ConsumeIntegral<T>();
    if constexpr (std::is_signed_v<T>)
      v.signedValue = x;
    else
      v.unsignedValue = x;
    return sd_bus_message_append_basic(m_, t, &x);
  }

  bool basic(char t, Value* out) {
    Value v;
    v.signature = std::string(1, t);
    int r = 0;
    switch (t) {
      case 's':
      case 'o':
      case 'g': {
        if (t == 's') {
          v.text = text(64);
        } else if (t == 'o') {
          v.text = "/";
          for (char c : text(24)) v.text += std::isalnum(static_cast<unsigned char>(c)) ? c : '/';
          while (v.text.size() > 1 && v.text.back() == '/') v.text.pop_back();
          for (std::size_t p; (p = v.text.find("//")) != std::string::npos;) v.text.erase(p, 1);
        } else {
          v.text = in_.ConsumeBool() ? "a{sv}" : "us";
        }
        texts_ += v.text.size();
        r = sd_bus_message_append_basic(m_, t, v.text.c_str());
        break;
      }
      case 'y':
        r = number<std::uint8_t>(t, v);
        break;
      case 'b': {
        int x = in_.ConsumeBool();
        v.unsignedValue = static_cast<std::uint64_t>(x);
        r = sd_bus_message_append_basic(m_, t, &x);
        break;
      }
      case 'q':
        r = number<std::uint16_t>(t, v);
        break;
      case 'u':
        r = number<std::uint32_t>(t, v);
        break;
      case 't':
        r = number<std::uint64_t>(t, v);
        break;
      case 'n':
        r = number<std::int16_t>(t, v);
        break;
      case 'i':
        r = number<std::int32_t>(t, v);
        break;
      case 'x':
        r = number<std::int64_t>(t, v);
        break;
      case 'd': {
        double x = in_.ConsumeFloatingPoint<double>();
        r = sd_bus_message_append_basic(m_, t, &x);
        break;
      }
    }
    if (out) *out = v;
    return r >= 0;
  }

  FuzzedDataProvider& in_;
  sd_bus_message* m_;
  std::size_t texts_ = 0;
};

// What the client must read from a property dictionary.
void checkProperties(const dbus::Properties& p, const std::map<std::string, Value>& want) {
  constexpr std::uint64_t kNone = 0x5eed;
  for (const auto& [key, v] : want) {
    const char t = v.signature.size() == 1 ? v.signature[0] : '?';
    const bool text = t == 's' || t == 'o' || t == 'g';
    const bool isUnsigned = std::string_view("yqutb").find(t) != std::string_view::npos;
    const bool isSigned = t == 'n' || t == 'i' || t == 'x';
    check(p.has(key), "a property left out", key);
    check(p.text(key) == (text ? v.text : ""), "a property's text", key);
    check(p.u64(key, kNone) == (isUnsigned ? v.unsignedValue : kNone), "a property's number", key);
    check(p.i64(key) == (isSigned ? v.signedValue : 0), "a property's signed number", key);
  }
  const auto facts = dbus::unitFacts(p);
  const auto outcome = dbus::serviceOutcome(p);
  check(
      facts.ActiveState == p.text("ActiveState") && facts.UnitFileState == p.text("UnitFileState"),
      "the unit's facts");
  check(facts.StateChangeTimestamp == p.u64("StateChangeTimestamp") &&
            outcome.ExecMainStatus == p.i64("ExecMainStatus") &&
            outcome.NRestarts == p.u64("NRestarts"),
        "the service's outcome");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Member& member =
      kMembers[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kMembers) - 1)];
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_signal(bus(), &raw, "/org/freedesktop/PackageKit/tx1", member.interface,
                                member.member) < 0)
    fail("cannot make a message");
  dbus::Message msg = dbus::Message::adopt(raw);
  Builder body(in, raw);

  // The expected body, with its dictionary (if any) from the input; or any other.
  const bool expected = in.ConsumeBool();
  const std::string sig = expected ? member.signature : body.type();
  std::vector<std::pair<std::string, Value>> entries;
  std::vector<Value> args;  // each argument's type, and its value when basic
  for (std::size_t pos = 0; pos < sig.size();) {
    const std::size_t begin = pos;
    Value v;
    bool ok = false;
    if (sig.compare(pos, 5, "a{sv}") == 0 && expected) {
      ok = body.dictionary(entries);
      pos += 5;
    } else {
      ok = body.value(sig, pos, &v);
    }
    if (!ok) return 0;
    v.signature = sig.substr(begin, pos - begin);
    args.push_back(v);
  }
  // A dictionary read keeps the last value of each key.
  std::map<std::string, Value> props;
  for (const auto& [key, v] : entries) props[key] = v;
  if (sd_bus_message_seal(raw, 1, 0) < 0) return 0;
  const std::string name = std::string(member.interface) + "." + member.member;
  const std::string bodySig = msg.signature();

  // Properties, as a GetAll reply gives them (any body for the reader).
  if (sd_bus_message_rewind(raw, 1) < 0) fail("cannot rewind");
  auto read = dbus::readPropertyDictionary(raw);
  if (bodySig == "a{sv}" && expected) {
    check(read.ok(), "a dictionary not read", read.ok() ? "" : read.error().text());
    checkProperties(*read, props);
    std::size_t texts = 0;
    for (const auto& [key, v] : props) texts += key.size() + (*read).text(key).size();
    check(texts <= body.texts(), "more text read than was sent");
  }

  // A signal, as the PackageKit client reads it.
  const auto got = dbus::readSignal(msg);
  auto first = [&](char t) { return !args.empty() && args[0].signature == std::string(1, t); };
  const std::optional<std::string> second =
      args.size() < 2 ? std::nullopt
                      : std::optional<std::string>(args[1].signature == "s" ? args[1].text : "");
  // Each reading on its own holds no more text than was sent.
  std::size_t texts = 0;
  for (const auto& e : got.events) texts += e.text.size();
  check(texts <= body.texts() && (!got.package || got.package->second.size() <= body.texts()),
        "more text read than was sent");
  check(got.error == (second ? "PackageKit error: " + *second : "PackageKit error (unknown)"),
        "an ErrorCode's text", got.error);
  check(got.package.has_value() == first('u'), "a Package signal");
  if (got.package)
    check(got.package->first == args[0].unsignedValue && got.package->second == second.value_or(""),
          "a Package signal's info and ID");
  const bool report = member.member == std::string_view("ErrorCode") ||
                      member.member == std::string_view("Finished") ||
                      member.member == std::string_view("RequireRestart");
  if (report) {
    check(got.events.size() == (first('u') ? 1u : 0u), "one report of a signal");
    if (!got.events.empty()) {
      check(got.events[0].value == args[0].unsignedValue, "a report's number");
      const bool finished = member.member == std::string_view("Finished");
      check(got.events[0].text == (finished ? "" : second.value_or("")), "a report's text");
    }
  } else if (name != "org.freedesktop.DBus.Properties.PropertiesChanged" || bodySig != "sa{sv}as") {
    check(got.events.empty(), "reports from a signal that has none", name);
  } else if (expected) {
    // Each Status and Percentage of type "u", in the dictionary's order; the
    // changed Status is the last of them.
    std::vector<dbus::TransactionEvent> want;
    std::optional<std::uint32_t> status;
    for (const auto& [key, v] : entries) {
      if ((key != "Status" && key != "Percentage") || v.signature != "u") continue;
      const auto value = static_cast<std::uint32_t>(v.unsignedValue);
      want.push_back({key == "Status" ? dbus::TransactionEvent::Kind::Status
                                      : dbus::TransactionEvent::Kind::Percentage,
                      value,
                      {}});
      if (key == "Status") status = value;
    }
    check(got.events.size() == want.size(), "the property reports of a PropertiesChanged");
    for (std::size_t i = 0; i < want.size(); ++i)
      check(got.events[i].kind == want[i].kind && got.events[i].value == want[i].value &&
                got.events[i].text.empty(),
            "a property report");
    check(got.status == status, "a changed Status");
  }
  check(got.packageKitLeft ==
            (name == "org.freedesktop.DBus.NameOwnerChanged" && bodySig.starts_with("sss") &&
             args[0].text == "org.freedesktop.PackageKit" && args[2].text.empty()),
        "PackageKit's leave");
  return 0;
}
