// The README's reverse-proxy snippet, run as written by nginx in front of the
// built binary, with a certificate made for the test.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "support/process.hpp"
#include "support/readme_proxy.hpp"

namespace tarnwick::testing {
namespace {

TEST(ReverseProxy, ReadmeSnippetServesTheApiAndPageOverTls) {
  ASSERT_NE(readmeProxySnippet().find("proxy_pass http://127.0.0.1:8080;"), std::string::npos)
      << readmeProxySnippet();

  auto server = startServer("a-token-behind-the-proxy");
  ReadmeProxy proxy(server->port);
  ASSERT_TRUE(proxy.ok()) << proxy.errorLog() << proxy.config();
  const std::string status = " -o /dev/null -w '%{http_code}'";
  EXPECT_EQ(proxy.curl("/" + status), "200");
  EXPECT_EQ(proxy.curl("/api/auth/verify" + status +
                       " -X POST -H 'Authorization: Bearer a-token-behind-the-proxy'"),
            "200");
  EXPECT_EQ(proxy.curl("/api/auth/verify" + status + " -X POST -H 'Authorization: Bearer wrong'"),
            "401");
  // The page's protection headers reach the browser unchanged.
  std::string headers = proxy.curl("/ -D - -o /dev/null");
  for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(headers.find("\ncontent-security-policy: "), std::string::npos) << headers;
}

}  // namespace
}  // namespace tarnwick::testing
