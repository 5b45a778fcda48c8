// OneShot: one result to one waiter, from its producer or its cancellation.
#include "async/one_shot.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnwick::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs short sequences of steps against a fresh OneShot<int> and compares what the waiting
// coroutine got and what each complete() returned. Everything happens on one thread: a step acts
// from outside the io_context, then the context is polled until nothing is ready, so the effects
// of one step are finished before the next begins. The coroutine reports through a shared
// optional, which also reveals whether it was resumed too early.
enum class Op {
  Wait,            // a coroutine starts waiting
  WaitAfterTimer,  // a coroutine first waits on a long timer, then waits
  Complete1,       // the producer hands over 1
  Complete2,       // the producer hands over 2
  Cancel,          // the waiting coroutine is canceled
  Destroy,         // the OneShot goes away
};

// Passed to the constructor as the value a canceled or abandoned wait returns. It must differ from
// 1 and 2, or a cancellation would look like a result.
constexpr int kCanceled = -1;

TEST(OneShot, Table) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    int want;                 // what the wait returned
    std::vector<bool> taken;  // what each complete() returned
  } cases[] = {
      {"a result before the wait is kept for it", {Op::Complete1, Op::Wait}, 1, {true}},
      {"a result while waiting", {Op::Wait, Op::Complete1}, 1, {true}},
      {"the first result wins", {Op::Wait, Op::Complete1, Op::Complete2}, 1, {true, false}},
      {"the first result wins before the wait",
       {Op::Complete1, Op::Complete2, Op::Wait},
       1,
       {true, false}},
      {"canceled while waiting", {Op::Wait, Op::Cancel}, kCanceled, {}},
      {"a result after the cancellation is refused",
       {Op::Wait, Op::Cancel, Op::Complete1},
       kCanceled,
       {false}},
      {"a cancellation after the result changes nothing",
       {Op::Wait, Op::Complete1, Op::Cancel},
       1,
       {true}},
      {"canceled before the wait begins",
       {Op::WaitAfterTimer, Op::Cancel, Op::Complete1},
       kCanceled,
       {false}},
      {"destroyed while waiting resumes the waiter", {Op::Wait, Op::Destroy}, kCanceled, {}},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    auto shot = std::make_unique<OneShot<int>>(kCanceled);
    asio::cancellation_signal cancel;
    std::optional<int> got;
    std::vector<bool> taken;
    bool resumedInline = false;
    // Kept as a named object because the coroutine reaches its captures through the closure long
    // after co_spawn has returned.
    auto waiter = [&](bool afterTimer) -> asio::awaitable<void> {
      // By default a canceled coroutine throws at its next co_await. Turning that off lets it
      // enter wait() already canceled and receive kCanceled.
      co_await asio::this_coro::throw_if_cancelled(false);
      if (afterTimer) {
        asio::steady_timer t(ioc, 1h);
        boost::system::error_code ec;
        // The cancellation ends this wait early. redirect_error puts the abort into ec instead of
        // throwing, so the coroutine goes on to wait().
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      got = co_await shot->wait();
    };
    for (Op op : c.ops) {
      switch (op) {
        case Op::Wait:
        case Op::WaitAfterTimer:
          asio::co_spawn(ioc, waiter(op == Op::WaitAfterTimer),
                         asio::bind_cancellation_slot(cancel.slot(), asio::detached));
          break;
        case Op::Complete1:
        case Op::Complete2: {
          // If got is empty before complete() and set when it returns, the waiter ran inside the
          // call. It should run only in the poll below.
          const bool resumedBefore = got.has_value();
          taken.push_back(shot->complete(op == Op::Complete1 ? 1 : 2));
          if (!resumedBefore && got) resumedInline = true;
          break;
        }
        case Op::Cancel:
          cancel.emit(asio::cancellation_type::terminal);
          break;
        case Op::Destroy:
          shot.reset();
          break;
      }
      // A poll that runs out of work stops the context. In Complete1, Wait the first poll finds
      // nothing, and without the restart the coroutine would never start.
      ioc.restart();
      ioc.poll();
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": the waiter never resumed";
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_FALSE(resumedInline) << c.name << ": resumed from inside complete()";
  }
}

}  // namespace
}  // namespace tarnwick::async
