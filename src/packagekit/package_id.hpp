// PackageKit's package IDs, "name;version;arch;data".
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::packagekit {

std::string packageIDName(std::string_view id);
std::string packageIDVersion(std::string_view id);

}  // namespace tarnwick::packagekit
