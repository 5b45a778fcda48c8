#include "server/mux.hpp"

#include "http/percent.hpp"
#include "server/paths.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;

http::Handler makeMux(MuxTargets targets) {
  return [targets = std::move(targets)](http::Request& req,
                                        http::Response& resp) -> asio::awaitable<void> {
    // A path without escapes is its own decoded form: no copy made.
    std::optional<std::string> unescaped;
    std::string_view decoded = req.path;
    if (req.path.find('%') != std::string::npos) {
      unescaped = http::decodePath(req.path);
      if (!unescaped) {
        resp.headers.set("Content-Type", "text/plain; charset=utf-8");
        resp.writeHeader(400);
        resp.body = "400 Bad Request";
        co_return;
      }
      decoded = *unescaped;
    }
    if (auto location = muxRedirect(req, decoded)) {
      writeMuxRedirect(req, *location, resp);
      co_return;
    }
    if (isApiPath(decoded)) {
      // Called directly: what the router answers at once costs no coroutine of its own.
      if (auto rest = targets.api(req, resp)) co_await std::move(*rest);
      co_return;
    }
    targets.files(req, decoded, resp);
  };
}

}  // namespace tarnwick::server
