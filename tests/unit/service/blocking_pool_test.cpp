#include "service/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "support/wait.hpp"

namespace nprh {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPoolTest, RunsWorkAtOnceUpToItsThreadsAndRefusesWhatWouldHaveToWait) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  std::vector<std::promise<void>> started(3);
  {
    BlockingPool pool(2);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool.try_run([&, i] {
        started[i].set_value();
        released.wait();
        ++done;
      }));
    }
    // Both run at once, each on a thread of its own.
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(started[i].get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(pool.try_run([&] { ++done; })) << "work queued behind busy threads";

    release.set_value();
    // Once a thread is idle again, work is taken; a refusal meanwhile is not a failure.
    ASSERT_TRUE(test::wait_until(
        [&] {
          return pool.try_run([&] {
            started[2].set_value();
            ++done;
          });
        },
        10s));
    ASSERT_EQ(started[2].get_future().wait_for(10s), std::future_status::ready);
  }
  // The destructor let the work handed over finish.
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace nprh
