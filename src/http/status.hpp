// The reason phrase of each status code the server sends.
#pragma once

namespace tarnwick::http {

// "OK" for 200, "Not Found" for 404, ...; "" for a code the server never sends.
const char* reasonPhrase(int status);

}  // namespace tarnwick::http
