// Errors as values: what a wrap keeps of its cause.
#include "util/error.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Error, AWrapKeepsTheKindTheNameAndTheCode) {
  const Error fromBus = Error::fromBus(
      "Interactive authentication required.",
      "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", Error::Kind::Refused);
  // Each wrap puts its own context and a colon in front of the cause's text, so the outermost
  // context reads first, while kind and name come through both layers unchanged.
  const Error wrapped =
      Error::wrap("restart a.service", Error::wrap("RestartUnit a.service", fromBus));
  EXPECT_EQ(wrapped.text(),
            "restart a.service: RestartUnit a.service: Interactive authentication required.");
  EXPECT_EQ(wrapped.kind(), Error::Kind::Refused);
  EXPECT_EQ(wrapped.name(), "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
  // A bus error has a name and no code; the one built by withCode below is the reverse, and its
  // kind is Failed.
  EXPECT_FALSE(wrapped.code());

  const Error coded =
      Error::wrap("refresh cache", Error::withCode("PackageKit error: no network", 2));
  EXPECT_EQ(coded.kind(), Error::Kind::Failed);
  EXPECT_EQ(coded.code(), 2u);
  EXPECT_TRUE(coded.name().empty());

  const Error plain("bus busy", Error::Kind::Unavailable);
  // Unavailable survives as well, so a wrap does not fall back to Failed.
  EXPECT_EQ(Error::wrap("get unit a.service", plain).kind(), Error::Kind::Unavailable);
  EXPECT_FALSE(plain.code());
}

}  // namespace
}  // namespace tarnwick
