#pragma once
// A bound on how many lines a kind of caller may make the daemon write: at most `per_second`
// are admitted in each second, in all threads together; the rest are dropped and counted, and
// after a second in which any were dropped one WARN line of this module gives their count.
// Admitting is one atomic update; only the first line dropped after a report wakes the
// reporter, a thread of the quota's own that sleeps while nothing is dropped.
//
// The daemon has one: calls whose token did not match (calls_without_token()). What such a
// call logs costs it nothing to send, and its lines would otherwise be as many as it can send.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace nprh::log {

class LineQuota {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes the report of `dropped` lines left out.
  using Report = std::function<void(std::uint64_t dropped)>;

  // Starts no thread: the reporter starts with the first line dropped.
  LineQuota(std::uint32_t per_second, Report report);
  LineQuota(const LineQuota&) = delete;
  LineQuota& operator=(const LineQuota&) = delete;
  // Stops the reporter, reporting what it still counted.
  ~LineQuota();

  // Whether a line may be written now; false when it is dropped (and counted).
  [[nodiscard]] bool admit() noexcept { return admit_at(Clock::now()); }
  [[nodiscard]] bool admit_at(Clock::time_point now) noexcept;

  // What was dropped and not reported yet.
  [[nodiscard]] std::uint64_t unreported() const noexcept {
    return dropped_.load(std::memory_order_relaxed);
  }

 private:
  void wake_reporter() noexcept;
  void run_reporter();

  const std::uint32_t per_second_;
  const Report report_;
  // The current second (high 32 bits, since the quota's start) and the lines admitted in it.
  std::atomic<std::uint64_t> window_{0};
  std::atomic<std::uint64_t> dropped_{0};
  const Clock::time_point start_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread reporter_;
};

// Lines of calls whose token did not match: at most 50 a second; the report says "<N> calls
// without the daemon's token were not logged".
[[nodiscard]] LineQuota& calls_without_token();

}  // namespace nprh::log
