/*
 * Gathers the host's identity, its reboot state and the time the updates were stored, one after
 * another, and writes them as one JSON object. The identity comes first: if it cannot be read, the
 * reply is an error with status 503 and neither the reboot state nor the updates are looked at.
 */
#include "api/host.hpp"

#include <chrono>

#include "api/json.hpp"
#include "api/packages.hpp"
#include "api/reply.hpp"
#include "async/pool.hpp"
#include "systemd/host.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;

asio::awaitable<void> HostHandler::operator()(http::Request& req, http::Response& resp) {
  auto host = co_await systemd::readHostIdentity(updatesDeadline(req));
  if (!host) {
    writeError(resp, "systemd unavailable: " + host.error().text(), 503);
    co_return;
  }
  // Even /run may block (a stalled mount, a FUSE file): read on the pool.
  auto read = [notes = notes_, path = state::rebootMarkerPath()] {
    // Uses only the lambda's own captures; the copied shared pointer keeps the notes alive as long
    // as the closure exists.
    return state::readRebootState(path, *notes);
  };
  state::RebootState none;
  auto reboot = co_await async::onPool(app_.fileExecutor(), std::move(read), std::move(none));
  auto fetched = app_.updates().storedAt();
  std::uint64_t fetchedMicros = 0;
  // A time equal to the clock's epoch leaves 0 in the reply, not null.
  if (fetched != std::chrono::system_clock::time_point{})
    fetchedMicros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(fetched.time_since_epoch()).count());

  JsonWriter w(256);
  w.beginObject();
  w.key("hostname").string(host->hostname);
  w.key("operatingSystem").string(host->operatingSystem);
  w.key("kernel").string(host->kernel);
  w.key("bootTimestamp").u64(host->bootTimestamp);
  w.key("rebootRequired").boolean(reboot.required);
  w.key("rebootPackages").beginArray();
  for (const auto& p : reboot.packages) w.string(p);
  w.endArray();
  w.key("updatesFetchedTimestamp").u64(fetchedMicros);
  w.endObject();
  writeJSON(resp, w.str());
}

}  // namespace tarnwick::api
