#include "http/path.hpp"

#include <vector>

namespace tarnwick::http {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> elems;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view elem = p.substr(pos, slash - pos);
    if (elem == "..") {
      if (!elems.empty()) elems.pop_back();
    } else if (!elem.empty() && elem != ".") {
      elems.push_back(elem);
    }
    pos = slash + 1;
  }
  std::string out;
  for (auto e : elems) {
    out += '/';
    out += e;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

bool isCleanPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  p.remove_prefix(1);
  for (;;) {
    std::size_t slash = p.find('/');
    std::string_view elem = p.substr(0, slash);
    if (elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;  // a last empty element is a trailing slash
    if (elem.empty()) return false;
    p.remove_prefix(slash + 1);
  }
}

}  // namespace tarnwick::http
