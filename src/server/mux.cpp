#include "server/mux.hpp"

#include "http/percent.hpp"
#include "server/paths.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;

http::Handler makeMux(http::Handler api, FileTree files) {
  return [api = std::move(api), files = std::move(files)](
             http::Request& req, http::Response& resp) -> asio::awaitable<void> {
    auto decoded = http::decodePath(req.path);
    if (!decoded) {
      resp.headers.set("Content-Type", "text/plain; charset=utf-8");
      resp.writeHeader(400);
      resp.body = "400 Bad Request";
      co_return;
    }
    if (auto location = muxRedirect(req)) {
      writeMuxRedirect(req, *location, resp);
      co_return;
    }
    if (isApiPath(*decoded)) {
      co_await api(req, resp);
      co_return;
    }
    serveDashboard(files, req, *decoded, resp);
  };
}

}  // namespace tarnwick::server
