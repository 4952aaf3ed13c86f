/*
 * Exercises a cancellation token whose copies act as one, through plain callbacks, asynchronous
 * waits and a coroutine race. Callbacks run inside cancel(), whereas waits complete through the
 * io_context their handler is bound to, so nothing is seen until that context runs. Where a test
 * runs a context a second time it calls restart() first, because run() leaves it stopped once the
 * work is gone.
 */
#include "common/shutdown_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <vector>

namespace nprh {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

TEST(ShutdownToken, CopiesShareOneStateAndCancelOnce) {
  ShutdownToken token;
  const ShutdownToken copy = token;
  int callbacks = 0;
  // Registered through the const copy but fired through the original, which works only if both
  // share one state.
  copy.on_cancel([&] { ++callbacks; });
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  token.cancel();
  copy.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_EQ(callbacks, 1);
  // Registered after the fact: runs at once.
  token.on_cancel([&] { ++callbacks; });
  // The first callback is not run again: 1 from the cancel plus 1 from the late registration.
  EXPECT_EQ(callbacks, 2);
}

TEST(ShutdownToken, CancellingFromAnotherThreadWakesEveryWaiter) {
  boost::asio::io_context context;
  ShutdownToken token;
  constexpr int kWaiters = 64;
  std::atomic<int> woken{0};
  for (int i = 0; i < kWaiters; ++i) {
    // All 64 waits are registered before any thread runs the context, so none can miss the cancel.
    token.async_wait(boost::asio::bind_executor(context, [&](error_code ec) {
      EXPECT_FALSE(ec);
      ++woken;
    }));
  }
  {
    // Pending waits keep run() going until they complete.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back([&] { context.run(); });
    // Leaving the scope joins this thread first and then the workers, so every handler has
    // finished before the count is read.
    std::jthread canceller([copy = token] { copy.cancel(); });
  }
  EXPECT_EQ(woken, kWaiters);

  // A wait on a token that has already fired completes at once, but not inside async_wait.
  bool done = false;
  token.async_wait(boost::asio::bind_executor(context, [&](error_code ec) {
    EXPECT_FALSE(ec);
    done = true;
  }));
  EXPECT_FALSE(done);
  context.restart();
  context.run();
  EXPECT_TRUE(done);
}

TEST(ShutdownToken, AWaitCanBeCancelledOnItsOwn) {
  boost::asio::io_context context;
  ShutdownToken token;
  boost::asio::cancellation_signal signal;
  std::optional<error_code> result;
  token.async_wait(boost::asio::bind_cancellation_slot(
      signal.slot(), boost::asio::bind_executor(context, [&](error_code ec) { result = ec; })));
  signal.emit(boost::asio::cancellation_type::terminal);
  context.run();
  EXPECT_EQ(result, boost::asio::error::operation_aborted);
  // The cancelled wait is gone: cancelling the token later completes nothing twice.
  token.cancel();
  // Without the restart, run() would return at once and a second completion, which would overwrite
  // the result, could not show.
  context.restart();
  context.run();
  EXPECT_EQ(result, boost::asio::error::operation_aborted);
}

TEST(ShutdownToken, RacesAgainstAnotherWaitInACoroutine) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context context;
  ShutdownToken token;
  std::vector<std::size_t> winners;
  auto race = [&](std::chrono::milliseconds timer) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer other(context, timer);
    // The index follows the operand order: 0 is the token, 1 the timer. The operator cancels the
    // losing wait and resumes only when both have ended, so the one-hour timer does not hold up
    // run().
    auto outcome = co_await (token.async_wait() || other.async_wait(boost::asio::use_awaitable));
    winners.push_back(outcome.index());
  };
  // The timer wins while the token is untouched; the token wins once it fires.
  boost::asio::co_spawn(context, race(1ms), boost::asio::detached);
  context.run();
  context.restart();
  boost::asio::co_spawn(context, race(1h), boost::asio::detached);
  boost::asio::post(context, [&] { token.cancel(); });
  context.run();
  EXPECT_EQ(winners, (std::vector<std::size_t>{1, 0}));
}

}  // namespace
}  // namespace nprh
