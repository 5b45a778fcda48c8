// The two reply conventions of the API: JSON for results, plain text for errors.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tarnwick::api {

// Content-Type "application/json", the status, then the compact JSON text and a line feed.
void writeJSON(http::Response& resp, std::string_view json, int status = 200);

// Plain-text errors are the server's own convention (http::writeError).
using http::writeError;

// An accepted action: status 202 and {"status":"<text>"} with a line feed, with
// no Content-Type of its own (the server labels it as plain text).
void writeAccepted(http::Response& resp, std::string_view statusText);

}  // namespace tarnwick::api
