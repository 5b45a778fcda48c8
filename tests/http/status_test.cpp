#include "http/status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::http {
namespace {

// Every status the server or a handler sends, with its phrase.
TEST(ReasonPhrase, EveryStatusSent) {
  struct Case {
    int status;
    const char* phrase;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {202, "Accepted"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {416, "Requested Range Not Satisfiable"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(reasonPhrase(c.status)), c.phrase) << c.status;
}

}  // namespace
}  // namespace tarnwick::http
