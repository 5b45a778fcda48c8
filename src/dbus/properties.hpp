// All properties of one interface of a bus object in one GetAll call.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <systemd/sd-bus.h>
#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace tarnwick::dbus {

class Connection;

// One property's value: text ("s", "o", "g"), a number (unsigned "y", "q", "u",
// "t", "b"; signed "n", "i", "x") or another type, kept only as its signature.
struct PropertyValue {
  std::string signature;
  std::string text;
  std::uint64_t unsignedValue = 0;
  std::int64_t signedValue = 0;
};

class Properties {
 public:
  Properties() = default;
  explicit Properties(std::map<std::string, PropertyValue> values) : values_(std::move(values)) {}

  // A text property; empty when missing or of another type.
  std::string text(const std::string& name) const;
  // An unsigned property; `fallback` when missing or of another type.
  std::uint64_t u64(const std::string& name, std::uint64_t fallback = 0) const;
  // A signed property ("n", "i", "x"); 0 when missing or of another type.
  std::int64_t i64(const std::string& name) const;
  bool has(const std::string& name) const { return values_.contains(name); }

 private:
  std::map<std::string, PropertyValue> values_;
};

// org.freedesktop.DBus.Properties.GetAll of `iface` on `path` at `destination`.
boost::asio::awaitable<Result<Properties>> getAllProperties(Connection& conn,
                                                            const char* destination,
                                                            const std::string& path,
                                                            const char* iface);

// The a{sv} dictionary at the reply's read position (a GetAll reply).
Result<Properties> readPropertyDictionary(sd_bus_message* m);

}  // namespace tarnwick::dbus
