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

  // Runs what is ready; true once the wait has ended.
  bool poll() {
    io.poll();
    return done;
  }
};

TEST(BudgetWait, WaitsForTheRoomAReleaseMakesAndThenHoldsIt) {
  WaitFixture f;
  auto full = f.budget.try_hold(8, true);
  ASSERT_TRUE(full);
  auto other = f.budget.try_hold(2, true);
  ASSERT_TRUE(other);
  f.start(5);
  EXPECT_FALSE(f.poll());

  other.reset();  // 2 free, 5 needed: it waits again
  EXPECT_FALSE(f.poll());

  full.reset();
  ASSERT_TRUE(f.poll());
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
  EXPECT_FALSE(f.poll());
  asio::post(f.strand, [&] { f.wait.cancel(); });
  ASSERT_TRUE(f.poll());
  EXPECT_FALSE(f.hold);

  full.reset();
  f.done = false;
  f.io.restart();  // out of work when the first wait ended
  f.start(1);
  EXPECT_TRUE(f.poll());
  EXPECT_FALSE(f.hold) << "a cancelled wait does not hold, even with room";
  EXPECT_TRUE(f.budget.try_hold(10, true));
}

TEST(BudgetWait, AReleaseOnAnotherThreadWakesTheWait) {
  WaitFixture f;
  auto full = f.budget.try_hold(10, true);
  ASSERT_TRUE(full);
  f.start(10);
  ASSERT_FALSE(f.poll());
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
