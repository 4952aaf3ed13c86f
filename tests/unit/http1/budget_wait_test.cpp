// A REST caller with the token waiting for room in the caller budget.
#include "http1/budget_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <optional>
#include <thread>

namespace nprh::http1 {
namespace {

namespace asio = boost::asio;

// One wait on a strand of its own, as a connection has.
struct WaitFixture {
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  CallerBudget budget{10, 10};
  BudgetWait wait{strand};
  bool done = false;
  std::optional<CallerBudget::Hold> hold;

  void start(std::size_t bytes) {
    asio::co_spawn(
        strand,
        [this, bytes]() -> asio::awaitable<void> {
          hold = co_await wait.hold(budget, bytes);
          done = true;
        },
        asio::detached);
  }
};

TEST(BudgetWait, WaitsForTheRoomAReleaseMakesAndThenHoldsIt) {
  WaitFixture f;
  auto full = f.budget.try_hold(8, true);
  ASSERT_TRUE(full);
  auto other = f.budget.try_hold(2, true);
  ASSERT_TRUE(other);
  f.start(5);
  f.io.poll();
  EXPECT_FALSE(f.done);

  other.reset();  // 2 free, 5 needed: it waits again
  f.io.poll();
  EXPECT_FALSE(f.done);

  full.reset();
  f.io.poll();
  ASSERT_TRUE(f.done);
  ASSERT_TRUE(f.hold);
  EXPECT_FALSE(f.budget.try_hold(6, true)) << "the waiter's 5 bytes are held";
  f.hold.reset();
  EXPECT_TRUE(f.budget.try_hold(10, true));
}

TEST(BudgetWait, ACancelledWaitHoldsNothingAndLaterWaitsEndAtOnce) {
  WaitFixture f;
  auto full = f.budget.try_hold(10, true);
  ASSERT_TRUE(full);
  f.start(1);
  f.io.poll();
  EXPECT_FALSE(f.done);
  asio::post(f.strand, [&] { f.wait.cancel(); });
  f.io.poll();
  ASSERT_TRUE(f.done);
  EXPECT_FALSE(f.hold);

  full.reset();
  f.done = false;
  f.io.restart();  // out of work when the first wait ended
  f.start(1);
  f.io.poll();
  EXPECT_TRUE(f.done);
  EXPECT_FALSE(f.hold) << "a cancelled wait does not hold, even with room";
  EXPECT_TRUE(f.budget.try_hold(10, true));
}

TEST(BudgetWait, AReleaseOnAnotherThreadWakesTheWait) {
  WaitFixture f;
  auto full = f.budget.try_hold(10, true);
  ASSERT_TRUE(full);
  f.start(10);
  f.io.poll();
  ASSERT_FALSE(f.done);
  std::thread releaser([&full] { full.reset(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f.done && std::chrono::steady_clock::now() < deadline) {
    f.io.run_one_for(std::chrono::milliseconds(100));
  }
  releaser.join();
  EXPECT_TRUE(f.done);
  EXPECT_TRUE(f.hold);
}

}  // namespace
}  // namespace nprh::http1
