// Work the application runs in the background: an exception that escapes it
// is reported on the error log and ends only that work.
#include "state/application.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <string>

namespace tarnwick::state {
namespace {

namespace asio = boost::asio;

// What was written to a pipe's write end, once it is closed.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Application, BackgroundWorkThatThrowsIsReportedAndEndsAlone) {
  struct Case {
    const char* name;
    void (*thrower)();
    std::string line;
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("bus gone"); },
       "background work failed: bus gone\n"},
      {"anything else", [] { throw 42; }, "background work failed: unknown exception\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    bool laterRan = false;
    {
      asio::io_context io;
      log::Log log(out[1], err[1]);
      Application app(config::Config{}, io.get_executor(), log);
      app.runInBackground(io.get_executor(), [](void (*thrower)()) -> asio::awaitable<void> {
        thrower();
        co_return;
      }(c.thrower));
      app.runInBackground(io.get_executor(), [](bool& ran) -> asio::awaitable<void> {
        ran = true;
        co_return;
      }(laterRan));
      io.run();
    }
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_EQ(drain(err[0]), c.line);
    EXPECT_TRUE(laterRan);
    ::close(out[0]);
    ::close(err[0]);
  }
}

}  // namespace
}  // namespace tarnwick::state
