// Percent-coding of request paths: the strict decoder of whole paths, the
// lenient decoder of the {name} segment, and the escaping of paths we write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http {

// Percent-decodes a request path ("%41" -> "A"; "+" stays "+"). nullopt when
// an escape is malformed ("%", "%4", "%zz"): such a request is answered with
// 400 "Bad Request" before any handler sees it.
std::optional<std::string> decodePath(std::string_view rawPath);

// Every "%" followed by two hex digits (either case) becomes that byte, once;
// everything else, "+" and malformed escapes included, stays as it is. It is
// lenient where decodePath is strict because it decodes one segment, not a
// request: behind the multiplexer the whole path has passed decodePath
// already, and a name with a stray "%" is simply one that is not managed.
std::string percentDecodeOnce(std::string_view segment);
// The same into `out`, replacing what it held; its storage is reused.
void percentDecodeOnce(std::string_view segment, std::string& out);

// Re-escapes a decoded path for a Location header: letters, digits,
// "-._~" and "$&+,/:;=@" stay as they are, every other byte becomes %XX
// (upper-case hex).
std::string escapePath(std::string_view decodedPath);

}  // namespace tarnwick::http
