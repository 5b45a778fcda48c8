// The audit trail's entries for what the API did: one per action a client
// asked for (once past the token check), one per job outcome.
#pragma once

#include <string>
#include <string_view>

#include "audit/trail.hpp"
#include "http/message.hpp"
#include "state/jobs.hpp"

namespace tarnwick::audit {

// The client's address without its port ("127.0.0.1", "::1").
std::string clientAddress(std::string_view remote);

// The entry for an action of this kind (a unit's start, stop or restart, a
// package's update, the refresh), named by the request's {name}, and the
// reply it got.
audit::Entry actionEntry(audit::Kind kind, const http::Request& req, const http::Response& resp);

// The entry for a job that has ended.
audit::Entry jobEntry(const state::Job& job);

}  // namespace tarnwick::audit
