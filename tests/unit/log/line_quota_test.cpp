#include "log/line_quota.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace nprh::log {
namespace {

using namespace std::chrono_literals;

// The reports a quota made, as its reporter thread hands them over.
struct Reports {
  std::uint64_t total() {
    std::lock_guard lock(mutex);
    std::uint64_t sum = 0;
    for (const auto n : counts) sum += n;
    return sum;
  }
  std::size_t lines() {
    std::lock_guard lock(mutex);
    return counts.size();
  }
  LineQuota::Report report() {
    return [this](std::uint64_t n) {
      std::lock_guard lock(mutex);
      counts.push_back(n);
    };
  }
  std::mutex mutex;
  std::vector<std::uint64_t> counts;
};

TEST(LineQuota, AdmitsItsCountInEachSecondAndCountsTheRest) {
  Reports reports;
  LineQuota quota(3, reports.report());
  const auto t0 = LineQuota::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    bool admitted;
  };
  // Each second's steps well inside it, wherever t0 fell in the quota's first second.
  const Step steps[] = {
      {0ms, true},     {100ms, true},  {500ms, true},  {500ms, false},  // the second is full
      {1500ms, true},  {1500ms, true}, {1900ms, true}, {1900ms, false},
      {1900ms, false}, {5500ms, true},  // a quiet gap: the next second starts afresh
  };
  for (const auto& step : steps)
    EXPECT_EQ(quota.admit_at(t0 + step.at), step.admitted) << step.at.count() << "ms";
  ASSERT_TRUE(test::wait_until([&] { return reports.total() == 3; }, 10s));
  EXPECT_EQ(quota.unreported(), 0u);
}

TEST(LineQuota, OneReportForASecondOfDropsFromManyThreads) {
  Reports reports;
  {
    LineQuota quota(50, reports.report());
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> admitted{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) admitted += quota.admit() ? 1 : 0;
      });
    }
    for (auto& thread : threads) thread.join();
    // However the threads and the second's end fell, nothing is lost or counted twice.
    ASSERT_TRUE(test::wait_until([&] { return admitted + reports.total() == 4000; }, 10s));
    EXPECT_LE(admitted, 100u);  // at most two seconds' worth
    EXPECT_LE(reports.lines(), 2u);
  }
}

TEST(LineQuota, WhatIsStillUnreportedIsReportedWhenItGoes) {
  Reports reports;
  {
    LineQuota quota(1, reports.report());
    const auto now = LineQuota::Clock::now();
    EXPECT_TRUE(quota.admit_at(now));
    EXPECT_FALSE(quota.admit_at(now));
    EXPECT_FALSE(quota.admit_at(now));
  }
  EXPECT_EQ(reports.total(), 2u);
}

}  // namespace
}  // namespace nprh::log
