#include "http/message.hpp"

#include <algorithm>

#include "util/cursor.hpp"

namespace tarnwick::http {

Headers::Lines Headers::fields() const {
  return {lent_ ? std::span<const Field>(lent_->fields) : std::span<const Field>(), own()};
}

// Copies only when the name occurs in the lent block; other changes leave the block shared. Lent
// lines go in front, so the order seen through fields() stays the same: 3 lent and 2 own lines
// become 5 own.
void Headers::ownLent(std::string_view name) {
  if (!lent_ || !lent_->has(name)) return;
  std::vector<Field> all(lent_->fields.begin(), lent_->fields.end());
  for (std::size_t i = 0; i < size_; ++i) all.push_back(std::move(fields_[i]));
  fields_ = std::move(all);
  size_ = fields_.size();
  // Without this, fields() would show the copied lines twice.
  lent_ = nullptr;
}

// The first match wins, lent lines before own. The view points into the stored line, so it must
// not outlive a change to it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields())
    if (equalFold(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields())
    if (equalFold(f.name, name)) out.emplace_back(f.value);
  return out;
}

// Appends even when the name is already present, so duplicates are kept in order.
void Headers::add(std::string_view name, std::string_view value) {
  ownLent(name);
  if (size_ < fields_.size()) {
    // A spare line is no line: nothing can point into it.
    copyInto(fields_[size_].name, name);
    copyInto(fields_[size_].value, value);
  } else {
    // Copied before the vector grows, which moves the lines the views may point into.
    Field f{std::string(name), std::string(value)};
    fields_.push_back(std::move(f));
  }
  ++size_;
}

// The first line of that name keeps its place and takes the new value, and later duplicates go.
// With no match the line is appended.
void Headers::set(std::string_view name, std::string_view value) {
  ownLent(name);
  auto end = fields_.begin() + static_cast<std::ptrdiff_t>(size_);
  auto it =
      std::find_if(fields_.begin(), end, [&](const Field& f) { return equalFold(f.name, name); });
  if (it == end) {
    add(name, value);
    return;
  }
  it->value.assign(value);
  it->name.assign(name);
  // Compares against the stored name, which sits before the range dropFrom rearranges and so stays
  // put while lines are swapped.
  const std::string_view kept = it->name;
  dropFrom(static_cast<std::size_t>(it - fields_.begin()) + 1, kept);
}

void Headers::remove(std::string_view name) {
  ownLent(name);
  dropFrom(0, name);
}

// Needs from <= size_, as size_ ends up no lower than from. Dropping A from A, B, A, C gives B, C,
// A, A with size_ 2.
void Headers::dropFrom(std::size_t from, std::string_view name) {
  // The other lines keep their order; the dropped ones are swapped past the
  // end, where their storage waits to be reused.
  std::size_t out = from;
  for (std::size_t i = from; i < size_; ++i) {
    if (equalFold(fields_[i].name, name)) continue;
    if (i != out) std::swap(fields_[i], fields_[out]);
    ++out;
  }
  size_ = out;
}

namespace {
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  util::Cursor line(out.data() + at);
  line.put(name);
  line.put(": ");
  line.put(value);
  line.put("\r\n");
}

// Blanks are trimmed only in the written text; the stored value keeps them.
void formatField(std::string& out, const Headers::Field& f) {
  appendLine(out, f.name, trimBlanks(f.value));
}

PreparedHeaders::PreparedHeaders(const Headers& from) {
  for (const auto& f : from.fields()) fields.push_back(f);
  formatFields(wire, from.fields(), [](std::string_view) { return false; });
}

bool PreparedHeaders::has(std::string_view name) const {
  for (const auto& f : fields)
    if (equalFold(f.name, name)) return true;
  return false;
}

// A Request is reused, so a new member needs its reset here too, or the former request's value
// shows through.
void Request::clear() {
  method.clear();
  target.clear();
  path.clear();
  query.clear();
  hasQuery = false;
  version.clear();
  remote.clear();
  headers.clear();
  headerEnd = {};
  name.clear();
}

// Headers must be settled before writeHeader. An earlier Content-Length would describe a different
// body, so it is removed.
void writeError(Response& resp, std::string_view message, int status) {
  resp.headers.remove("Content-Length");
  resp.headers.set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.set("X-Content-Type-Options", "nosniff");
  resp.writeHeader(status);
  resp.body.append(message);
  resp.body.push_back('\n');
}

void omitBody(Response& resp) {
  // Measured before the body is emptied; afterwards the length would no longer be that of the
  // omitted body.
  resp.headers.set("Content-Length", std::to_string(resp.bodySize()));
  resp.body.clear();
  resp.staticBody = {};
}

}  // namespace tarnwick::http
