/*
 * Turns the answer to one GetAll call into a map of typed property values that are looked up by
 * name. The reply must have the signature a{sv}; the dictionary reader walks its entries, and
 * readValue stores each value in the text, unsigned or signed field that its type letter selects.
 * The lookups check that letter again, so a property of an unexpected type reads like a missing
 * one. Everything is copied out of the message, so the result can outlive the reply.
 */
#include "dbus/properties.hpp"

#include "dbus/connection.hpp"
#include "util/errno.hpp"

namespace tarnwick::dbus {

namespace asio = boost::asio;

namespace {

Error readError(int r) {
  return Error("read properties: " + util::errnoText(-r));
}

bool isText(char t) {
  return t == 's' || t == 'o' || t == 'g';
}

bool isUnsigned(char t) {
  return t == 'y' || t == 'q' || t == 'u' || t == 't' || t == 'b';
}

bool isSigned(char t) {
  return t == 'n' || t == 'i' || t == 'x';
}

// The variant's value at the read position; complex values are skipped,
// among them a variant in the variant, whose signature is one letter too.
int readValue(sd_bus_message* m, const char* contents, PropertyValue& out) {
  out.signature = contents;
  // Skipping still moves the read position past the value; without it the exit from the variant
  // would fail, as sd-bus refuses to leave a container that has unread content.
  if (out.signature.size() != 1 || out.signature == "v") return sd_bus_message_skip(m, contents);
  const char t = contents[0];
  if (isText(t)) {
    const char* s = nullptr;
    int r = sd_bus_message_read_basic(m, t, &s);
    // The string belongs to the message, so it is copied.
    if (r >= 0 && s) out.text = s;
    return r;
  }
  // sd-bus writes a basic value into storage of its own width.
  union {
    std::uint8_t y;
    std::uint16_t q;
    std::uint32_t u;
    std::uint64_t t;
    std::int16_t n;
    std::int32_t i;
    std::int64_t x;
    int b;
  } v{};
  int r = sd_bus_message_read_basic(m, t, &v);
  if (r < 0) return r;
  switch (t) {
    case 'y':
      out.unsignedValue = v.y;
      break;
    case 'q':
      out.unsignedValue = v.q;
      break;
    case 'u':
      out.unsignedValue = v.u;
      break;
    case 't':
      out.unsignedValue = v.t;
      break;
    case 'b':
      // sd-bus writes a D-Bus boolean as an int, not as one byte, hence the int member.
      out.unsignedValue = v.b != 0 ? 1 : 0;
      break;
    case 'n':
      out.signedValue = v.n;
      break;
    case 'i':
      out.signedValue = v.i;
      break;
    case 'x':
      out.signedValue = v.x;
      break;
    // Other one-letter types, such as a double ("d"), are read only to move past them; the
    // signature is all that is kept.
    default:
      break;
  }
  return r;
}

}  // namespace

std::string Properties::text(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.signature.size() != 1 || !isText(it->second.signature[0]))
    return {};
  return it->second.text;
}

// A property of type "i" holding 5 yields the fallback here, not 5, because its value was stored
// in signedValue.
std::uint64_t Properties::u64(const std::string& name, std::uint64_t fallback) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.signature.size() != 1 ||
      !isUnsigned(it->second.signature[0]))
    return fallback;
  return it->second.unsignedValue;
}

std::int64_t Properties::i64(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.signature.size() != 1 || !isSigned(it->second.signature[0]))
    return 0;
  return it->second.signedValue;
}

Result<Properties> readPropertyDictionary(sd_bus_message* m) {
  std::map<std::string, PropertyValue> values;
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return readError(r);
  // Entering an entry gives a positive number, 0 at the end of the array and a negative one on
  // error, so the check after the loop tells the last two apart.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read_basic(m, 's', &key);
    if (r < 0) return readError(r);
    const char* contents = nullptr;
    r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r >= 0) r = sd_bus_message_enter_container(m, 'v', contents);
    if (r < 0) return readError(r);
    PropertyValue value;
    r = readValue(m, contents, value);
    if (r >= 0) r = sd_bus_message_exit_container(m);  // the variant
    if (r >= 0) r = sd_bus_message_exit_container(m);  // the entry
    if (r < 0) return readError(r);
    // A repeated name keeps its last value.
    values[key ? key : ""] = std::move(value);
  }
  if (r < 0) return readError(r);
  r = sd_bus_message_exit_container(m);
  if (r < 0) return readError(r);
  return Properties(std::move(values));
}

asio::awaitable<Result<Properties>> GetAllProperties(Connection& conn, const char* destination,
                                                     const std::string& path, const char* iface) {
  auto m =
      conn.newMethodCall(destination, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll");
  if (!m.ok()) co_return m.error();
  int r = sd_bus_message_append(m->get(), "s", iface);
  if (r < 0) co_return Error("append arguments: " + util::errnoText(-r));
  auto reply = co_await conn.Call(std::move(*m));
  if (!reply.ok()) co_return reply.error();
  std::string sig = reply->signature();
  if (sig != "a{sv}") co_return Error("unexpected reply signature \"" + sig + "\", want \"a{sv}\"");
  r = sd_bus_message_rewind(reply->get(), 1);
  if (r < 0) co_return readError(r);
  co_return readPropertyDictionary(reply->get());
}

}  // namespace tarnwick::dbus
