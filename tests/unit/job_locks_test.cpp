#include "job_locks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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
  JobLocks locks;
  std::future<void> second;
  {
    auto held = locks.lock(job("r", 1));
    // Other keys, however close, are free at once.
    { auto other_id = locks.lock(job("r", 2)); }
    { auto other_name = locks.lock(job("R", 1)); }

    second = std::async(std::launch::async, [&] { auto guard = locks.lock(job("r", 1)); });
    // Not proof of waiting, but a second holder getting in here would be the fault.
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  }
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  // The slot went with its last user; the key can be taken again.
  { auto again = locks.lock(job("r", 1)); }
}

}  // namespace
}  // namespace nprh
