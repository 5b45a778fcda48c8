// Path rules of the top-level multiplexer: how a request path is decoded,
// cleaned and, when it is not in canonical form, redirected; and which paths
// belong to the API router.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tarnwick::server {

// The canonical form of a path: rooted, without repeated slashes and without
// "." or ".." elements (".." above the root stays at the root); a trailing
// slash of the input is kept unless the result is "/". "" gives "/".
std::string cleanPath(std::string_view p);

// True when cleanPath would give the path back unchanged: the common case,
// told without making the clean copy.
bool isCleanPath(std::string_view p);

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
