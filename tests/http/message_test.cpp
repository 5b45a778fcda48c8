// Header lines: the order they keep through set and remove, storage reused
// after clear, and lines lent from a prepared set that read like their own
// and are copied before a change touches them.
#include "http/message.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::http {
namespace {

std::vector<std::string> lines(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& f : h.fields()) out.push_back(f.name + ": " + f.value);
  return out;
}

using Lines = std::vector<std::string>;

Headers make(std::initializer_list<std::pair<const char*, const char*>> lines) {
  Headers h;
  for (auto [name, value] : lines) h.add(name, value);
  return h;
}

// Only the 26 letters fold: bytes one case bit apart that are not letters,
// and bytes past ASCII, stay different.
TEST(EqualFold, OnlyLettersFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"CONTENT-TYPE", "Content-Type", true},
      {"", "", true},
      {"Vary", "Var", false},
      {"az", "AZ", true},
      {"@", "`", false},     // 0x40 and 0x60
      {"[", "{", false},     // 0x5B and 0x7B
      {"^", "~", false},     // 0x5E and 0x7E
      {"1", "\x11", false},  // 0x31 and 0x11
      {"-", "\r", false},
      {"\xC1", "\xE1", false},  // the same bit, past ASCII
      {"\xC9x", "\xC9X", true},
      {"X-A", "X-B", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
  }
}

TEST(Headers, SetAndRemoveKeepTheOrderOfTheOtherLines) {
  Headers h = make({{"Vary", "Origin"}, {"X-One", "1"}, {"vary", "Accept"}, {"X-Two", "2"}});
  h.set("VARY", "Cookie");  // in place of the first, the repeat goes
  EXPECT_EQ(lines(h), (Lines{"VARY: Cookie", "X-One: 1", "X-Two: 2"}));
  h.add("x-one", "again");
  h.remove("X-ONE");
  EXPECT_EQ(lines(h), (Lines{"VARY: Cookie", "X-Two: 2"}));
  h.set("X-Three", "3");  // a new name is appended
  EXPECT_EQ(lines(h), (Lines{"VARY: Cookie", "X-Two: 2", "X-Three: 3"}));

  // Lines dropped and added again get their values, not stale ones.
  h.clear();
  EXPECT_TRUE(h.fields().empty());
  EXPECT_FALSE(h.has("X-Two"));
  h.add("A", "a");
  h.add("B", "b");
  EXPECT_EQ(lines(h), (Lines{"A: a", "B: b"}));
}

TEST(Headers, LentLinesReadAsOwnAndAreCopiedBeforeAChange) {
  const PreparedHeaders prepared(make({{"Content-Type", "text/html"}, {"Content-Length", "42"}}));
  EXPECT_EQ(prepared.wire, "Content-Type: text/html\r\nContent-Length: 42\r\n");

  struct Case {
    const char* what;
    void (*change)(Headers&);
    Lines want;
    bool stillLent;
  } cases[] = {
      {"nothing", [](Headers&) {}, {"Content-Type: text/html", "Content-Length: 42"}, true},
      {"a new name added after them",
       [](Headers& h) { h.add("Date", "d"); },
       {"Content-Type: text/html", "Content-Length: 42", "Date: d"},
       true},
      {"a new name removed",
       [](Headers& h) { h.remove("Date"); },
       {"Content-Type: text/html", "Content-Length: 42"},
       true},
      {"a lent name set",
       [](Headers& h) { h.set("content-type", "text/plain"); },
       {"content-type: text/plain", "Content-Length: 42"},
       false},
      {"a lent name removed after an own line",
       [](Headers& h) {
         h.add("X", "x");
         h.remove("Content-Length");
       },
       {"Content-Type: text/html", "X: x"},
       false},
      {"a lent name repeated",
       [](Headers& h) { h.add("Content-Type", "again"); },
       {"Content-Type: text/html", "Content-Length: 42", "Content-Type: again"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headers h;
    h.add("Dropped", "by lend");
    h.lend(prepared);
    EXPECT_EQ(h.get("CONTENT-LENGTH").value_or(""), "42");
    c.change(h);
    EXPECT_EQ(lines(h), c.want);
    EXPECT_EQ(h.lent() != nullptr, c.stillLent);
    // The prepared lines are never changed through a reply.
    EXPECT_EQ(prepared.wire, "Content-Type: text/html\r\nContent-Length: 42\r\n");
    h.clear();
    EXPECT_EQ(h.lent(), nullptr);
    EXPECT_TRUE(h.fields().empty());
  }
}

TEST(FormatFields, RepeatsFollowTheirFirstLineAndValuesLoseTheirBlanks) {
  Headers h = make({{"Vary", "Origin"},
                    {"X-Padded", " \tvalue \t"},
                    {"vary", "Accept"},
                    {"Connection", "close"}});
  std::string out;
  formatFields(out, h.fields(), [](std::string_view name) { return name == "Connection"; });
  EXPECT_EQ(out, "Vary: Origin\r\nvary: Accept\r\nX-Padded: value\r\n");
}

}  // namespace
}  // namespace tarnwick::http
