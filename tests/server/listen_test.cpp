// Listening: what an address that cannot be used says, in plain words.
#include "server/listen.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

namespace tarnwick::server {
namespace {

// A table pairs each unusable address with the whole message openListener must return, so a change
// of wording fails here.
TEST(OpenListener, AnAddressThatCannotBeUsedSaysWhy) {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. The listener stays in scope to the end of the test,
  // which keeps that port taken for the last case.
  auto held = openListener(ioc.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(held.ok()) << held.error().text();
  const std::string taken = "127.0.0.1:" + std::to_string(held->local_endpoint().port());
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"localhost",
       "address \"localhost\" has no port: write host:port, or :port for every local address"},
      {"[::1]", "address \"[::1]\" has no port: write host:port, or :port for every local address"},
      {"[::1:8080", "address \"[::1:8080\" opens an IPv6 address with '[' but does not close it"},
      {"::1:8080",
       "address \"::1:8080\" has more than one colon: an IPv6 address goes in brackets, as "
       "[::1]:8080"},
      {taken, "cannot bind \"" + taken + "\": address already in use"},
  };
  for (const auto& c : cases) {
    auto got = openListener(ioc.get_executor(), c.address);
    // Asserted rather than expected, so error() is not read from a result that succeeded.
    ASSERT_FALSE(got.ok()) << c.address;
    EXPECT_EQ(got.error().text(), c.error);
  }
  auto nowhere = openListener(ioc.get_executor(), "host.invalid:8080");
  ASSERT_FALSE(nowhere.ok());
  // Only the prefix is compared, since the rest comes from the system's resolver and may differ
  // between machines.
  EXPECT_TRUE(nowhere.error().text().starts_with("cannot resolve \"host.invalid:8080\": "))
      << nowhere.error().text();
}

}  // namespace
}  // namespace tarnwick::server
