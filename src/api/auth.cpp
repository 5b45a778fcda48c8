#include "api/auth.hpp"

namespace tarnwick::api {

std::string_view tokenFromAuthorization(std::optional<std::string_view> header) {
  if (!header) return {};
  std::string_view v = *header;
  constexpr std::string_view kPrefix = "Bearer ";
  if (v.substr(0, kPrefix.size()) == kPrefix) v.remove_prefix(kPrefix.size());
  return v;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // OR of XORs through a volatile accumulator: the compiler may neither stop at
  // the first difference nor turn the loop into memcmp.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tarnwick::api
