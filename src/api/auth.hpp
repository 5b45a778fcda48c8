// The bearer-token check's two steps, kept free of any request type so that
// the protected group and the verify endpoint share them exactly.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick::api {

// The presented token: the Authorization value without a leading "Bearer "
// (that exact case, one blank), else the whole value; empty when absent.
// The result points into `header`.
std::string_view tokenFromAuthorization(std::optional<std::string_view> header);

// False at once when the lengths differ; otherwise every byte is compared,
// with no early exit, so the time does not tell how much of a guess was right.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tarnwick::api
