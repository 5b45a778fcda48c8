// The router's pipeline without a server: routing, token check, CORS headers,
// path parameters, the crash guard and the log line, driven on an io_context.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>
#include <stdexcept>

#include "api/reply.hpp"
#include "api/router.hpp"

namespace tarnwick::api {
namespace {

namespace asio = boost::asio;

// What one request left behind: the response, the log lines and crash reports from the router's
// callbacks, and what the capturing handler recorded.
struct Outcome {
  http::Response resp;
  std::vector<std::string> lines;
  std::vector<std::string> panics;
  std::string name;  // the parameter the handler saw
  bool ran = false;
};

// Builds a new router for each request, so no state carries over from one case of a table to the
// next.
class RouterTest : public ::testing::Test {
 protected:
  // Sends one request through the complete handler and returns when it has finished. Query and
  // path are split here as a server would do it, because the router expects them ready.
  Outcome run(const std::string& method, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The callbacks and the handler hold references to this object, so it is declared before the
    // router.
    Outcome out;
    RouterOptions opts;
    opts.logLine = [&](std::string_view l) { out.lines.emplace_back(l); };
    opts.panicReport = [&](std::string_view p) { out.panics.emplace_back(p); };
    Router router(opts);
    // Shared by the ordinary routes. It notes that it ran and which name it was given, then
    // answers with 200 and "{}", to which writeJSON adds a newline.
    auto capture = [&out](http::Request& req, http::Response& resp) -> asio::awaitable<void> {
      out.ran = true;
      out.name = req.name;
      writeJSON(resp, "{}");
      co_return;
    };
    router.add("POST", "/api/auth/verify", capture);
    router.add("GET", "/api/boom", [](http::Request&, http::Response&) -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      // Not reached, but it makes the lambda a coroutine. The exception is therefore thrown while
      // the handler is awaited and not when it is called.
      co_return;
    });
    router.add("GET", "/api/half",
               [](http::Request&, http::Response& resp) -> asio::awaitable<void> {
                 // The status is fixed before the exception, which is the case where the crash
                 // guard can no longer change it.
                 resp.writeHeader(202);
                 resp.body = "partial";
                 throw std::logic_error("late");
                 co_return;
               });
    router.addProtected("GET", "/api/status", capture, "tok");
    // Has one segment fewer than the update route below, so "refresh" can be an action here and a
    // package name there.
    router.addProtected("POST", "/api/packages/refresh", capture, "tok");
    router.addProtected("POST", "/api/packages/{name}/update", capture, "tok");
    router.addProtected("POST", "/api/services/{name}/start", capture, "tok");
    router.addProtected("GET", "/api/services", capture, "tok");

    http::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    // The path stays undecoded, so the router is the one that has to deal with escapes. Without a
    // "?" q is npos and substr takes the whole target.
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.version = "HTTP/1.1";
    req.remote = "192.0.2.20:51234";
    req.headers.add("Host", "192.0.2.10:8080");
    for (auto& [k, v] : headers) req.headers.add(k, v);
    asio::io_context ioc;
    auto handler = router.handler();
    // An exception that escapes the router would otherwise be lost. Rethrown here, it comes out of
    // ioc.run() and fails the test.
    asio::co_spawn(ioc, handler(req, out.resp), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Returns once no work is left, so the response and the log lines are complete afterwards.
    ioc.run();
    return out;
  }
};

const std::pair<std::string, std::string> kBearer{"Authorization", "Bearer tok"};

TEST_F(RouterTest, RoutingAndTokenCheck) {
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::vector<std::string> allow;
  };
  // The token is accepted bare or after "Bearer " with that exact case and one space: "Bearer
  // tok" leaves " tok", which does not match. Header names ignore case, but methods do not, so
  // "get" is as unknown as "BREW". Both get a 405 with an empty Allow list, while a known method
  // on the wrong route is told which one to use.
  const Case cases[] = {
      {"GET", "/api/status", {kBearer}, 200, "{}\n", {}},
      {"GET", "/api/status", {{"Authorization", "tok"}}, 200, "{}\n", {}},
      {"GET", "/api/status", {{"authorization", "Bearer tok"}}, 200, "{}\n", {}},
      {"GET", "/api/status", {{"Authorization", "bearer tok"}}, 401, "unauthorized\n", {}},
      {"GET", "/api/status", {{"Authorization", "Bearer  tok"}}, 401, "unauthorized\n", {}},
      {"GET", "/api/status", {{"Authorization", "Bearer tok2"}}, 401, "unauthorized\n", {}},
      {"GET", "/api/status", {}, 401, "unauthorized\n", {}},
      // The first of several values counts.
      {"GET", "/api/status", {kBearer, {"Authorization", "x"}}, 200, "{}\n", {}},
      {"GET", "/api/status", {{"Authorization", "x"}, kBearer}, 401, "unauthorized\n", {}},
      // Routing answers before the token check.
      {"GET", "/api/nothing", {}, 404, "404 page not found\n", {}},
      {"GET", "/api/status/", {kBearer}, 404, "404 page not found\n", {}},
      {"GET", "/api/auth/verify", {}, 405, "", {"POST"}},
      {"HEAD", "/api/status", {}, 405, "", {"GET"}},
      {"DELETE", "/api/services", {}, 405, "", {"GET"}},
      {"OPTIONS", "/api/status", {}, 405, "", {"GET"}},
      {"GET", "/api/services/x/start", {}, 405, "", {"POST"}},
      {"BREW", "/api/status", {kBearer}, 405, "", {}},
      {"get", "/api/status", {kBearer}, 405, "", {}},
      {"POST", "/api/services//start", {kBearer}, 404, "404 page not found\n", {}},
      // A segment more or fewer than the pattern, and escapes in fixed
      // segments: an escaped slash separates nothing, and nothing is decoded
      // before matching.
      {"POST", "/api/services/x/start/", {kBearer}, 404, "404 page not found\n", {}},
      {"POST", "/api/services/x", {kBearer}, 404, "404 page not found\n", {}},
      {"POST", "/api/auth%2Fverify", {}, 404, "404 page not found\n", {}},
      {"GET", "/api/st%61tus", {kBearer}, 404, "404 page not found\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto out = run(c.method, c.target, c.headers);
    EXPECT_EQ(out.resp.status, c.status);
    EXPECT_EQ(out.resp.body, c.body);
    auto allow = out.resp.headers.values("Allow");
    EXPECT_EQ(std::vector<std::string>(allow.begin(), allow.end()), c.allow);
    // Error texts come with a fixed plain text type, and nosniff keeps a browser from taking them
    // for something else.
    if (c.status == 401 || c.status == 404) {
      EXPECT_EQ(out.resp.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(out.resp.headers.get("X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 405) {
      EXPECT_FALSE(out.resp.headers.has("Content-Type"));
    }
    // Refused requests are logged as well, and exactly once.
    EXPECT_EQ(out.lines.size(), 1u);
  }
}

// The path is split into segments first and the name decoded afterwards, once.
TEST_F(RouterTest, NameIsDecodedOnceAndFixedSegmentsWin) {
  struct Case {
    std::string target, name;
  };
  // "a%2Fb" stays one segment and becomes "a/b" only as a name. "%2540" becomes "%40" and not "@",
  // which a second decoding would give. A plus sign remains as it is.
  const Case cases[] = {
      {"/api/services/getty%40tty1.service/start", "getty@tty1.service"},
      {"/api/services/user@example.com/start", "user@example.com"},
      {"/api/services/a%2Fb/start", "a/b"},
      {"/api/services/a%20b/start", "a b"},
      {"/api/services/a+b/start", "a+b"},
      {"/api/services/%2540/start", "%40"},
      {"/api/packages/libstdc%2B%2B6/update", "libstdc++6"},
      {"/api/packages/refresh/update", "refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto out = run("POST", c.target, {kBearer});
    EXPECT_EQ(out.resp.status, 200);
    EXPECT_EQ(out.name, c.name);
  }
  auto refresh = run("POST", "/api/packages/refresh", {kBearer});
  EXPECT_TRUE(refresh.ran);
  // The fixed route has no parameter, so the name stays empty.
  EXPECT_EQ(refresh.name, "");
}

// What needs no wait is answered, counted and logged before respond returns;
// a route that waits hands back the rest, and its line comes at its end.
TEST(RouterRespond, AnswersAtOnceWhatNeedsNoWait) {
  std::vector<std::string> lines;
  RouterOptions opts;
  opts.logLine = [&](std::string_view l) { lines.emplace_back(l); };
  Router router(opts);
  // This handler is a plain function that gets the tokens and decides for itself what they mean.
  // The route answers even without an Authorization header, and without a coroutine.
  router.addImmediate(
      "POST", "/api/auth/verify",
      [](const AccessTokens& tokens, const http::Request&, http::Response& resp) {
        writeJSON(resp, tokens.token == "tok" ? "{\"ok\":true}" : "{}");
      },
      AccessTokens{"tok", {}});
  router.addProtected(
      "GET", "/api/status",
      [](http::Request&, http::Response& resp) -> asio::awaitable<void> {
        writeJSON(resp, "{}");
        co_return;
      },
      "tok");
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool waits;
    int status;
  };
  // Only the last case reaches a coroutine handler. Unknown routes, wrong methods, a missing token
  // and preflight requests are all settled before one is started.
  const Case cases[] = {
      {"POST", "/api/auth/verify", {}, false, 200},
      {"GET", "/api/nothing", {}, false, 404},
      {"BREW", "/api/status", {}, false, 405},
      {"POST", "/api/status", {kBearer}, false, 405},
      {"GET", "/api/status", {}, false, 401},
      {"OPTIONS",
       "/api/status",
       {{"Origin", "http://x"}, {"Access-Control-Request-Method", "GET"}},
       false,
       200},
      {"GET", "/api/status", {kBearer}, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The router and its log callback are shared by the cases here, so the lines of the previous
    // case have to go.
    lines.clear();
    http::Request req;
    req.method = c.method;
    req.target = req.path = c.target;
    req.version = "HTTP/1.1";
    for (auto& [k, v] : c.headers) req.headers.add(k, v);
    http::Response resp;
    // An empty result means that resp is final. Otherwise the returned coroutine must be run to
    // get the answer, and it works on req and resp, which therefore have to stay alive until then.
    auto rest = router.respond(req, resp);
    EXPECT_EQ(rest.has_value(), c.waits);
    // A waiting route has not been logged yet, since its status and duration are not known before
    // it ends.
    EXPECT_EQ(lines.size(), c.waits ? 0u : 1u);
    if (rest) {
      asio::io_context ioc;
      asio::co_spawn(ioc, std::move(*rest), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
      ioc.run();
    }
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(lines.size(), 1u);
  }
}

// A reply that the budget cannot hold is counted and logged as the 503 the
// client gets; one that fits holds its bytes until the server lets go.
TEST(RouterReplyBudget, ARefusedReplyIsLoggedAsThe503) {
  std::vector<std::string> lines;
  // The most reply bytes that may be held at one time, in total.
  http::ReplyBudget budget(64);
  RouterOptions opts;
  opts.logLine = [&](std::string_view l) { lines.emplace_back(l); };
  opts.replyBudget = &budget;
  Router router(opts);
  router.addProtected(
      "GET", "/api/services/{name}/logs",
      [](http::Request& req, http::Response& resp) -> asio::awaitable<void> {
        // The path parameter sets the body size, and writeJSON adds a newline: "63" makes 64 bytes
        // and just fits, "64" makes 65 and is refused.
        writeJSON(resp, std::string(std::stoul(req.name), 'x'));
        co_return;
      },
      "tok");
  struct Case {
    std::string size;
    int status;
    std::size_t held;
  } cases[] = {{"10", 200, 11}, {"63", 200, 64}, {"64", 503, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    lines.clear();
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/api/services/" + c.size + "/logs";
    req.version = "HTTP/1.1";
    req.headers.add("Authorization", "Bearer tok");
    // Declared inside the loop, so the bytes held for one case are given back before the next. If
    // the 11 bytes of the first case were still held, the 64 of the second would not fit.
    http::Response resp;
    asio::io_context ioc;
    asio::co_spawn(ioc, router.handler()(req, resp), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ioc.run();
    EXPECT_EQ(resp.status, c.status);
    // A refused reply must hold nothing, or the budget would shrink with every refusal.
    EXPECT_EQ(budget.held(), c.held);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" - " + std::to_string(c.status) + " "), std::string::npos) << lines[0];
  }
}

TEST_F(RouterTest, CorsHeadersOnEveryReply) {
  auto plain = run("GET", "/api/status", {kBearer});
  // Vary is sent even without an Origin header, so that a cache does not hand this reply to a
  // cross-origin page.
  EXPECT_EQ(plain.resp.headers.values("Vary"), std::vector<std::string_view>{"Origin"});
  EXPECT_FALSE(plain.resp.headers.has("Access-Control-Allow-Origin"));

  auto cross = run("GET", "/api/status", {kBearer, {"Origin", "http://elsewhere.test"}});
  EXPECT_EQ(cross.resp.headers.get("Access-Control-Allow-Origin"), "*");
  // Also on an error reply.
  auto denied = run("GET", "/api/status", {{"Origin", "http://elsewhere.test"}});
  EXPECT_EQ(denied.resp.status, 401);
  EXPECT_EQ(denied.resp.headers.get("Access-Control-Allow-Origin"), "*");

  // A preflight request carries no token and must not run the handler. The method is matched
  // without regard to case, and method and header names come back in their usual spelling.
  auto pre = run("OPTIONS", "/api/status",
                 {{"Origin", "http://x"},
                  {"Access-Control-Request-Method", "get"},
                  {"Access-Control-Request-Headers", "authorization, content-type"}});
  EXPECT_EQ(pre.resp.status, 200);
  EXPECT_FALSE(pre.ran);
  EXPECT_EQ(pre.resp.headers.get("Access-Control-Allow-Methods"), "GET");
  EXPECT_EQ(pre.resp.headers.get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(pre.lines.size(), 1u);

  // First a method that is not allowed, then an allowed method with a header that is not.
  for (auto refused : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"Origin", "http://x"}, {"Access-Control-Request-Method", "DELETE"}},
           {{"Origin", "http://x"},
            {"Access-Control-Request-Method", "GET"},
            {"Access-Control-Request-Headers", "X-Other"}}}) {
    auto r = run("OPTIONS", "/api/status", refused);
    // A refused preflight is no error status. The browser sees the refusal in the missing
    // Access-Control-Allow headers, while the Vary values are still sent.
    EXPECT_EQ(r.resp.status, 200);
    EXPECT_EQ(r.resp.body, "");
    EXPECT_EQ(r.resp.headers.values("Vary").size(), 3u);
    EXPECT_FALSE(r.resp.headers.has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(r.resp.headers.has("Access-Control-Allow-Methods"));
  }
}

TEST_F(RouterTest, CrashGuardReportsAndAnswers500) {
  auto out = run("GET", "/api/boom");
  EXPECT_EQ(out.resp.status, 500);
  EXPECT_EQ(out.resp.body, "");
  ASSERT_EQ(out.panics.size(), 1u);
  // rfind with position 0 can match only at the start, so this checks how the report begins.
  EXPECT_EQ(out.panics[0].rfind("\n panic: boom\n", 0), 0u) << out.panics[0];
  // More than three line breaks, so further lines must follow the message.
  EXPECT_GT(std::count(out.panics[0].begin(), out.panics[0].end(), '\n'), 3);
  ASSERT_EQ(out.lines.size(), 1u);
  // The log line is written after the guard has set the status, so it shows the 500 the client
  // gets and an empty body.
  EXPECT_NE(out.lines[0].find(" - 500 0B in "), std::string::npos) << out.lines[0];

  // A status already sent stands.
  auto half = run("GET", "/api/half");
  // 202 was set before the exception, so the guard reports the crash but leaves status and body
  // alone.
  EXPECT_EQ(half.resp.status, 202);
  EXPECT_EQ(half.resp.body, "partial");
  EXPECT_EQ(half.panics.size(), 1u);
}

TEST_F(RouterTest, LogLineAsDocumented) {
  // Sent without a token, so the line shows a 401 with the 13 bytes of "unauthorized\n". The query
  // must appear as it was received, with its escape undecoded.
  auto out = run("GET", "/api/status?x=%20y");
  ASSERT_EQ(out.lines.size(), 1u);
  std::regex line(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \"GET "
      "http://192\\.0\\.2\\.10:8080/api/status\\?x=%20y HTTP/1\\.1\" "
      "from 192\\.0\\.2\\.20:51234 - 401 13B in [0-9.]+(ns|µs|ms)\n");
  // regex_match needs the whole text to fit, including the final newline. The duration may come in
  // one of three units because it depends on the machine.
  EXPECT_TRUE(std::regex_match(out.lines[0], line)) << out.lines[0];
}

}  // namespace
}  // namespace tarnwick::api
