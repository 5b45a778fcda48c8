// Path rules of the top-level multiplexer: when a request path is
// redirected to its canonical form, and which paths belong to the API router.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tarnwick::server {

// The redirect the multiplexer answers before any handler runs, as the value of
// its Location header: the cleaned path when the decoded path is not canonical,
// "/api/" for "/api" (after cleaning); the request's query follows as "?query"
// when it is not empty. nullopt when the request goes on to a handler. A path
// with a malformed escape gives nullopt too: http::decodePath rejects it first.
std::optional<std::string> muxRedirect(const http::Request& req);
// The same for a path the caller has decoded.
std::optional<std::string> muxRedirect(const http::Request& req, std::string_view decodedPath);

// Writes the multiplexer's 307 reply to `location`: for GET and HEAD it is
// labelled "text/html; charset=utf-8", and a GET gets a one-line link as body
// (a HEAD its length).
void writeMuxRedirect(const http::Request& req, std::string_view location, http::Response& resp);

// True when a (decoded, canonical) path belongs to the API router: it begins
// with "/api/". Every other path goes to the dashboard file handler.
bool isApiPath(std::string_view path);

}  // namespace tarnwick::server
