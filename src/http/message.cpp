#include "http/message.hpp"

#include <algorithm>

namespace tarnwick::http {

namespace {
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFold(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (equalFold(f.name, name)) out.emplace_back(f.value);
  return out;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return equalFold(f.name, name); });
  if (it == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  it->value = std::move(value);
  it->name = std::move(name);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return equalFold(f.name, it->name); }),
                fields_.end());
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equalFold(f.name, name); }),
                fields_.end());
}

void writeError(Response& resp, std::string_view message, int status) {
  resp.headers.remove("Content-Length");
  resp.headers.set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.set("X-Content-Type-Options", "nosniff");
  resp.writeHeader(status);
  resp.body.append(message);
  resp.body.push_back('\n');
}

void omitBody(Response& resp) {
  resp.headers.set("Content-Length", std::to_string(resp.bodySize()));
  resp.body.clear();
  resp.staticBody = {};
}

}  // namespace tarnwick::http
