#include "metrics/counts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace nprh::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr auto kLaunchJob = static_cast<std::size_t>(Operation::launch_job);

TEST(MetricsCounts, DurationsFallInTheFirstBucketWhoseBoundHoldsThem) {
  struct Case {
    std::int64_t ns;
    std::size_t bucket;
  };
  const std::vector<Case> cases{
      {-5, 0},
      {0, 0},
      {50'000, 0},
      {50'001, 1},
      {100'000, 1},
      {999'999'999, 12},
      {1'000'000'000, 12},
      {1'000'000'001, 13},
      {INT64_MAX, 13},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_bucket(c.ns), c.bucket) << c.ns << " ns";
}

// Every thread's counts reach the scrape, those of threads that have ended too, and a scrape
// taken while threads count sees no torn or lost figure (ThreadSanitizer runs this).
TEST(MetricsCounts, ScrapesSumEveryThreadIncludingThoseGone) {
  enable();
  const Snapshot before = snapshot();
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<bool> counting{true};
  std::thread scraper([&] {
    std::uint64_t last = before.launches[0];
    for (int i = 0; i < 10'000 && counting.load(); ++i) {
      const auto now = snapshot().launches[0];
      EXPECT_GE(now, last) << "a counter went back";
      last = now;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        count_launch(LaunchResult::started);
        count_jobs(JobState::running, +1);
        count_call(Operation::launch_job, StatusCode::ok, microseconds(70));
        count_call(Operation::launch_job, HttpAnswer::not_found, nanoseconds(5));
      }
      // The job ends on another thread than the one that started it.
      count_jobs(JobState::running, -kRounds / 2);
      count_dropped_lines(DropReason::output_stalled, 3);
    });
  }
  for (auto& worker : workers) worker.join();
  counting = false;
  scraper.join();

  const Snapshot after = snapshot();
  constexpr std::uint64_t kAll = kThreads * kRounds;
  EXPECT_EQ(after.launches[0] - before.launches[0], kAll);
  EXPECT_EQ(after.launches[1], before.launches[1]);
  EXPECT_EQ(after.jobs[0] - before.jobs[0], kThreads * kRounds / 2);
  EXPECT_EQ(after.dropped_lines[0] - before.dropped_lines[0], 3u * kThreads);
  EXPECT_EQ(after.calls[kLaunchJob][0] - before.calls[kLaunchJob][0], kAll);
  const auto not_found = kStatusCodes + static_cast<std::size_t>(HttpAnswer::not_found);
  EXPECT_EQ(after.calls[kLaunchJob][not_found] - before.calls[kLaunchJob][not_found], kAll);
  const auto& d0 = before.durations[kLaunchJob];
  const auto& d1 = after.durations[kLaunchJob];
  EXPECT_EQ(d1.buckets[0] - d0.buckets[0], kAll) << "5 ns";
  EXPECT_EQ(d1.buckets[1] - d0.buckets[1], kAll) << "70 us";
  EXPECT_EQ(d1.sum_ns - d0.sum_ns, static_cast<std::int64_t>(kAll) * (70'000 + 5));
}

}  // namespace
}  // namespace nprh::metrics
