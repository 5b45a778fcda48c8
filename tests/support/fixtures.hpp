// Small fixtures shared by the unit tests: a time zone set for one test, and a
// request record as the server would hand it to a handler.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "http/message.hpp"

namespace tarnwick::testing {

// Sets TZ for one test and puts the old value back afterwards.
class LocalZoneTest : public ::testing::Test {
 protected:
  void use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

inline http::Request makeRequest(std::string method, std::string path,
                                 std::optional<std::string> query = {}) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.hasQuery = query.has_value();
  req.query = query.value_or("");
  req.target = req.path + (req.hasQuery ? "?" + req.query : "");
  req.version = "HTTP/1.1";
  return req;
}

}  // namespace tarnwick::testing
