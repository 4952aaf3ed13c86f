#include "service/job_locks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace nprh {
namespace {

using namespace std::chrono_literals;

nimbrel::runner::Job job(std::string name, std::uint64_t id) {
  nimbrel::runner::Job j;
  j.set_runner_name(std::move(name));
  j.set_job_id(id);
  return j;
}

TEST(JobLocks, SerialisesOneJobAndLeavesOthersFree) {
  boost::asio::io_context io;
  JobLocks locks;
  auto take = [&](nimbrel::runner::Job j) {
    return boost::asio::co_spawn(io, locks.lock(std::move(j)), boost::asio::use_future);
  };
  // Runs every handler that is ready, those they post included, then tells whether `f` is
  // ready: the locks wait for nothing outside the context, so what has not happened by then
  // never will without another release.
  auto settle = [&](std::future<JobLocks::Guard>& f) {
    io.restart();
    io.poll();
    return f.wait_for(0s) == std::future_status::ready;
  };

  auto first = take(job("r", 1));
  ASSERT_TRUE(settle(first));
  std::optional<JobLocks::Guard> held(first.get());
  {
    // Other keys, however close, are free at once.
    auto other_id = take(job("r", 2));
    auto other_name = take(job("R", 1));
    ASSERT_TRUE(settle(other_id));
    ASSERT_TRUE(settle(other_name));
  }

  auto second = take(job("r", 1));
  auto third = take(job("r", 1));
  EXPECT_FALSE(settle(second)) << "a second holder got in";
  held.reset();
  ASSERT_TRUE(settle(second));
  EXPECT_FALSE(settle(third)) << "the lock went to two waiters at once";
  { auto guard = second.get(); }
  ASSERT_TRUE(settle(third));
  { auto guard = third.get(); }
  // The slot went with its last user; the key can be taken again at once.
  auto again = take(job("r", 1));
  EXPECT_TRUE(settle(again));
}

}  // namespace
}  // namespace nprh
