#include "log/line_quota.hpp"

#include <fmt/format.h>

#include <utility>

#include "log/log.hpp"
#include "metrics/counts.hpp"

namespace nprh::log {

namespace {

constexpr std::uint64_t kCountBits = 32;
constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;

}  // namespace

LineQuota::LineQuota(std::uint32_t per_second, Report report)
    : per_second_(per_second), report_(std::move(report)), start_(Clock::now()) {}

LineQuota::~LineQuota() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (reporter_.joinable()) reporter_.join();
  if (const auto dropped = dropped_.exchange(0); dropped > 0) report_(dropped);
}

bool LineQuota::admit_at(Clock::time_point now) noexcept {
  const std::uint64_t second =
      now > start_ ? static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::seconds>(now - start_).count())
                   : 0;
  std::uint64_t window = window_.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = 0;
    if (second > window >> kCountBits) {
      next = (second << kCountBits) | 1;
    } else if ((window & kCountMask) < per_second_) {
      next = window + 1;
    } else {
      if (dropped_.fetch_add(1, std::memory_order_relaxed) == 0) wake_reporter();
      return false;
    }
    if (window_.compare_exchange_weak(window, next, std::memory_order_relaxed)) return true;
  }
}

void LineQuota::wake_reporter() noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
      if (!reporter_.joinable() && !stopping_) reporter_ = std::thread([this] { run_reporter(); });
    }
    wake_.notify_one();
  } catch (...) {
    // Without a reporter the count is kept and reported when the quota goes.
  }
}

void LineQuota::run_reporter() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return woken_ || stopping_; });
    if (stopping_) return;
    // At the end of the second of the first line dropped, so that one report covers it.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_);
    wake_.wait_until(lock, start_ + elapsed + std::chrono::seconds(1), [&] { return stopping_; });
    if (stopping_) return;
    woken_ = false;
    const std::uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed);
    if (dropped == 0) continue;
    lock.unlock();
    try {
      report_(dropped);
    } catch (...) {
      // A report that cannot be written is lost with its count.
    }
    lock.lock();
  }
}

LineQuota& calls_without_token() {
  // Never destroyed: threads may still answer calls while the process exits.
  static LineQuota* const quota = new LineQuota(50, [](std::uint64_t dropped) {
    metrics::count_dropped_lines(metrics::DropReason::without_token, dropped);
    event(Level::warn, kTargetLog,
          fmt::format("{} calls without the daemon's token were not logged", dropped));
  });
  return *quota;
}

}  // namespace nprh::log
