// Shared pieces of the bus tests: running coroutines the way the HTTP server
// does, the system-under-test box, and a private bus with a stand-in peer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "support/private_bus.hpp"

namespace tarnwick::dbus::testing {

// Runs make() as a coroutine on a strand of a two-thread io_context, as the
// HTTP server runs a connection, and returns its result.
template <typename T>
T runOnStrand(std::function<boost::asio::awaitable<T>()> make) {
  boost::asio::io_context ioc;
  auto strand = boost::asio::make_strand(ioc);
  std::optional<T> out;
  std::exception_ptr failure;
  // Through a void coroutine: co_spawn wants default-constructible results.
  boost::asio::co_spawn(
      strand, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); },
      [&](std::exception_ptr e) { failure = e; });
  std::thread other([&] { ioc.run(); });
  ioc.run();
  other.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The box named by TARNWICK_BOX; fails the current test when it is unset.
// Use as: auto box = requireBox(); if (box.empty()) return;
std::string requireBox();
// tests/system/box CMD BOX ARGS...; returns its exit status.
int boxCommand(const std::string& cmd, const std::vector<std::string>& args = {});

using tarnwick::testing::openFdCount;
using tarnwick::testing::PrivateBus;
using tarnwick::testing::ScopedEnv;

}  // namespace tarnwick::dbus::testing
