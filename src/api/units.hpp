// Endpoints of the managed services and timers: lists, actions, details and journal lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "journal/reader.hpp"
#include "state/application.hpp"
#include "systemd/client.hpp"

namespace tarnwick::api {

// The count of journal lines asked for: 100 unless `lines` is a whole decimal
// number from 1 to 5000 (with an optional sign).
int logLineCount(std::string_view rawQuery);

// The journal read that the logs route's query asks for: `lines` as above,
// `include` a comma-separated list of "manager" (systemd's own lines about the
// unit) and "cursor" (each entry's cursor), `after` a cursor to read on from
// (which implies "cursor"). An include word it does not know is an error.
Result<journal::LogQuery> logQuery(const std::string& unit, std::string_view rawQuery);

// The state of each unit over one client, one after the other; a unit whose
// state cannot be read gets its placeholder and the list goes on.
template <typename Record>
boost::asio::awaitable<std::vector<Record>> readUnits(
    systemd::Client& client, const std::vector<std::string>& names,
    boost::asio::awaitable<Result<Record>> (systemd::Client::*read)(std::string),
    Record (*placeholder)(const std::string&)) {
  std::vector<Record> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto st = co_await (client.*read)(name);
    out.push_back(st ? std::move(st.value()) : placeholder(name));
  }
  co_return out;
}

// The endpoints of the managed units of one kind, services or timers: the
// list, the actions, the details and (for services) the journal lines. The
// kinds differ only in their allow-list, their records and their texts.
class UnitHandler {
 public:
  enum class Kind { Service, Timer };

  UnitHandler(state::Application& app, Kind kind);

  boost::asio::awaitable<void> list(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> start(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> stop(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> restart(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> details(http::Request& req, http::Response& resp);
  boost::asio::awaitable<void> logs(http::Request& req, http::Response& resp);

 private:
  // Whether the request's {name} is on the allow-list; false after the
  // "not managed" reply was written.
  bool managed(const http::Request& req, http::Response& resp) const;
  boost::asio::awaitable<void> action(systemd::UnitAction action, http::Request& req,
                                      http::Response& resp);

  Kind kind_;
  const std::vector<std::string>& managed_;
  state::Application& app_;
};

}  // namespace tarnwick::api
