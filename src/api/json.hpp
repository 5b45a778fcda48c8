// A compact JSON writer for the API's replies: no blanks, HTML-safe string
// escapes, and every byte that is not valid UTF-8 replaced, so the text is
// always valid JSON whatever the bus or the journal handed us.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::api {

// Appends `s` as a JSON string literal (with its quotes) to `out`.
void appendJsonString(std::string& out, std::string_view s);

// RFC 3339 in the process's local time zone: "Z" for a zero offset, else
// "+hh:mm" / "-hh:mm"; the fraction to the microsecond without trailing zeros,
// and no point for a whole second. Thread-safe.
std::string formatRFC3339Local(std::int64_t unixMicros);

// Writes one JSON text into a single growing string. Commas are placed
// automatically; the caller keeps begin/end and key/value properly paired.
class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 256) { out_.reserve(reserve); }

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // An object member's name; the next call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& i64(std::int64_t value);
  JsonWriter& u64(std::uint64_t value);
  JsonWriter& boolean(bool value);
  // A point in time given in microseconds since the epoch, as formatRFC3339Local.
  JsonWriter& timeMicros(std::int64_t unixMicros);
  // Already encoded JSON, written as one value.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const& { return out_; }
  // Empties it for another text, keeping its storage.
  void clear() { out_.clear(); }
  std::string take() && { return std::move(out_); }

 private:
  void separate();

  std::string out_;
};

}  // namespace tarnwick::api
