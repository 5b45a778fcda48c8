// Runs a coroutine the way the HTTP server runs a connection's work: on a
// strand of a two-thread io_context.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tarnwick::testing {

// Runs make() to its end and returns its result (rethrows what escapes it).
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

}  // namespace tarnwick::testing
