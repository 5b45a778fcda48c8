// A GetAll reply's dictionary as the client reads it, from messages made here
// (a bus is needed to make them, not a peer).
#include "dbus/properties.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::dbus {
namespace {

class PropertyDictionary : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    ASSERT_GE(sd_bus_new(&bus_), 0);
    ASSERT_GE(sd_bus_set_fd(bus_, fds[0], fds[0]), 0);
    ASSERT_GE(sd_bus_start(bus_), 0);
    ASSERT_GE(sd_bus_message_new_signal(bus_, &m_, "/x", "org.example.X", "Y"), 0);
  }
  void TearDown() override {
    sd_bus_message_unref(m_);
    sd_bus_close_unref(bus_);
    ::close(peer_);
  }

  // Reads the dictionary once the body is complete.
  Result<Properties> read() {
    EXPECT_GE(sd_bus_message_seal(m_, 1, 0), 0);
    EXPECT_GE(sd_bus_message_rewind(m_, 1), 0);
    return readPropertyDictionary(m_);
  }

  sd_bus* bus_ = nullptr;
  sd_bus_message* m_ = nullptr;
  int peer_ = -1;
};

TEST_F(PropertyDictionary, ValuesOfEveryKindAndTheOnesItSkips) {
  ASSERT_GE(sd_bus_message_append(m_, "a{sv}", 9, "Text", "s", "active", "Path", "o", "/a/b",
                                  "Count", "t", std::uint64_t{1} << 40, "Small", "y", 7, "Flag",
                                  "b", 1, "Signed", "x", std::int64_t{-5}, "Nested", "v", "s",
                                  "inner", "List", "as", 2, "a", "b", "Pair", "(su)", "p", 3),
            0);
  auto p = read();
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->text("Text"), "active");
  EXPECT_EQ(p->text("Path"), "/a/b");
  EXPECT_EQ(p->u64("Count"), std::uint64_t{1} << 40);
  EXPECT_EQ(p->u64("Small"), 7u);
  EXPECT_EQ(p->u64("Flag"), 1u);
  EXPECT_EQ(p->i64("Signed"), -5);
  // A variant in the variant, an array and a structure: present, of no value
  // the client reads, and no reason to refuse the rest.
  for (const char* key : {"Nested", "List", "Pair"}) {
    EXPECT_TRUE(p->has(key)) << key;
    EXPECT_EQ(p->text(key), "") << key;
    EXPECT_EQ(p->u64(key, 9), 9u) << key;
  }
  EXPECT_EQ(p->text("Count"), "");
  EXPECT_EQ(p->u64("Text", 9), 9u);
  EXPECT_FALSE(p->has("Missing"));
}

}  // namespace
}  // namespace tarnwick::dbus
