// The Asio-driven sd-bus connection itself, on a private bus with a stand-in
// peer: no library time limit on calls, and calls ended by a lost connection.
#include "dbus/connection.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/bus.hpp"

namespace tarnwick::dbus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::runOnStrand;

// Sends the single GetUnit call that the tests below share. How it ends depends on the peer they
// start and on what they do to the connection meanwhile.
asio::awaitable<Result<Message>> callPeer(Connection& conn) {
  auto m = conn.newMethodCall("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                              "org.freedesktop.systemd1.Manager", "GetUnit");
  if (!m.ok()) co_return m.error();
  sd_bus_message_append(m->get(), "s", "x.service");
  co_return co_await conn.call(std::move(*m));
}

TEST(Connection, CallsHaveNoLibraryTimeLimit) {
  testing::PrivateBus bus;
  bus.startPeer("silent");
  // Yields 1 when the call ends in an error, and 0 when it is answered or the connection cannot be
  // opened, so a failed open cannot pass for the expected end.
  auto timeout = runOnStrand<std::uint64_t>([&]() -> asio::awaitable<std::uint64_t> {
    auto c = co_await Connection::open(bus.address());
    if (!c.ok()) co_return 0;
    auto conn = *c;
    // Armed before the call, because the coroutine stays suspended from there on. It uses the
    // coroutine's own executor, so the handler runs on the same strand as the connection.
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    // While the call is pending, sd-bus must not want to wake up for it.
    t.async_wait([conn](boost::system::error_code) {
      // Starts at 0 so that a failed query cannot look like UINT64_MAX, which sd-bus reports when
      // it has no timeout pending.
      std::uint64_t at = 0;
      sd_bus_get_timeout(conn->bus(), &at);
      conn->close();
      EXPECT_EQ(at, UINT64_MAX);
    });
    auto r = co_await callPeer(*conn);
    co_return r.ok() ? 0 : 1;
  });
  EXPECT_EQ(timeout, 1u);  // ended by Close, not by a timeout of its own
}

TEST(Connection, LostConnectionEndsPendingCall) {
  testing::PrivateBus bus;
  bus.startPeer("silent");
  auto t0 = std::chrono::steady_clock::now();
  auto r = runOnStrand<Result<Message>>([&]() -> asio::awaitable<Result<Message>> {
    auto c = co_await Connection::open(bus.address());
    if (!c.ok()) co_return c.error();
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    // Stops the daemon 200 ms in, while the silent peer still owes its reply. The 5 s bound below
    // covers opening the connection as well.
    t.async_wait([&](boost::system::error_code) { bus.stopDaemon(); });
    co_return co_await callPeer(**c);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Connection, ErrorReplyTextRule) {
  testing::PrivateBus bus;
  bus.startPeer("systemd-odd");
  auto r = runOnStrand<Result<Message>>([&]() -> asio::awaitable<Result<Message>> {
    auto c = co_await Connection::open(bus.address());
    if (!c.ok()) co_return c.error();
    co_return co_await callPeer(**c);
  });
  ASSERT_FALSE(r.ok());
  // The text is the peer's message alone; the D-Bus error name is kept apart in name().
  EXPECT_EQ(r.error().text(), "Unit x.service not loaded.");
  EXPECT_EQ(r.error().name(), "org.freedesktop.systemd1.NoSuchUnit");
}

TEST(Connection, ClosedConnectionRefusesCalls) {
  testing::PrivateBus bus;
  auto r = runOnStrand<Result<Message>>([&]() -> asio::awaitable<Result<Message>> {
    auto c = co_await Connection::open(bus.address());
    if (!c.ok()) co_return c.error();
    (*c)->close();
    // Must come back with an error at once, as no reply can arrive on a closed connection.
    co_return co_await callPeer(**c);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "connection closed");
}

}  // namespace
}  // namespace tarnwick::dbus
