/*
 * Cuts fields out of a package ID at its semicolons, without validating it.
 */
#include "packagekit/package_id.hpp"

namespace tarnwick::packagekit {

std::string packageIDName(std::string_view id) {
  // With no semicolon, find gives npos and the whole ID is the name.
  return std::string(id.substr(0, id.find(';')));
}

std::string packageIDVersion(std::string_view id) {
  auto first = id.find(';');
  if (first == std::string_view::npos) return "";
  // "bash;5.2;x86_64;installed" gives "5.2".
  auto rest = id.substr(first + 1);
  return std::string(rest.substr(0, rest.find(';')));
}

}  // namespace tarnwick::packagekit
