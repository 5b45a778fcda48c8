// The cross-origin layer: any origin, methods GET, POST and OPTIONS, request
// headers Authorization, Content-Type and Origin, no credentials, no max-age.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace tarnwick::api {

// Method exactly "OPTIONS", an Origin header (even an empty one) and a
// non-empty Access-Control-Request-Method.
bool isPreflight(const http::Request& req);

// Answers a preflight completely: the Vary lines, the allow headers when the
// method and headers asked for are allowed, status 200 and an empty body.
void answerPreflight(const http::Request& req, http::Response& resp);

// For every request that is not a preflight: Vary: Origin, and
// Access-Control-Allow-Origin: * for a cross-origin GET, POST or OPTIONS.
void applyCors(const http::Request& req, http::Response& resp);

// Access-Control-Request-Headers as a list of names in canonical form
// ("authorization, content-type" gives Authorization and Content-Type).
std::vector<std::string> parseRequestHeaders(std::string_view list);

}  // namespace tarnwick::api
