// GET /api/host: which host this is, whether it must be rebooted, and how old
// the list of updates is.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/message.hpp"
#include "state/application.hpp"
#include "state/reboots.hpp"

namespace tarnwick::api {

class HostHandler {
 public:
  HostHandler(state::Application& app, std::shared_ptr<const state::RebootNotes> notes)
      : app_(app), notes_(std::move(notes)) {}

  boost::asio::awaitable<void> operator()(http::Request& req, http::Response& resp);

 private:
  state::Application& app_;
  std::shared_ptr<const state::RebootNotes> notes_;
};

}  // namespace tarnwick::api
