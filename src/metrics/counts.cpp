#include "metrics/counts.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace nprh::metrics {
namespace {

// Where each figure lives in a block of cells.
constexpr std::size_t kCallsAt = 0;
constexpr std::size_t kBucketsAt = kCallsAt + kOperations * kCallCodes;
constexpr std::size_t kSumsAt = kBucketsAt + kOperations * kDurationBuckets;
constexpr std::size_t kLaunchesAt = kSumsAt + kOperations;
constexpr std::size_t kRunnerExitsAt = kLaunchesAt + 2;
constexpr std::size_t kJobsAt = kRunnerExitsAt + 3;
constexpr std::size_t kConnectionsAt = kJobsAt + 2;
constexpr std::size_t kClosesAt = kConnectionsAt + 2;
constexpr std::size_t kBudgetAt = kClosesAt + kCloseReasons;
constexpr std::size_t kDroppedAt = kBudgetAt + 2;
constexpr std::size_t kCells = kDroppedAt + 2;

// One thread's cells. Only its thread writes them, with a plain load and store (no locked
// instruction); a scrape reads them from its own thread, hence the atomics.
struct Cells {
  std::array<std::atomic<std::int64_t>, kCells> values{};

  void add(std::size_t at, std::int64_t delta) noexcept {
    auto& cell = values[at];
    cell.store(cell.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
};

struct Threads {
  std::mutex mutex;
  std::vector<Cells*> live;
  std::array<std::int64_t, kCells> retired{};  // what the threads gone had counted
};

// Never destroyed: threads may still count while the process exits.
Threads& threads() {
  static auto* const all = new Threads;
  return *all;
}

std::atomic<bool> g_enabled{false};

// The calling thread's cells once it has counted: a plain pointer, so that a count reads it
// without the guard of a thread-local object.
thread_local Cells* t_cells = nullptr;
// Set once the thread's cells are folded in: what it counts while it ends is not kept.
thread_local bool t_retired = false;

// The calling thread's cells, registered on its first count and folded into the retired sums
// when it ends.
class Local {
 public:
  Local() : cells_(std::make_unique<Cells>()) {
    auto& all = threads();
    std::lock_guard lock(all.mutex);
    all.live.push_back(cells_.get());
  }
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;
  ~Local() {
    t_cells = nullptr;
    t_retired = true;
    auto& all = threads();
    std::lock_guard lock(all.mutex);
    for (std::size_t i = 0; i < kCells; ++i) {
      all.retired[i] += cells_->values[i].load(std::memory_order_relaxed);
    }
    std::erase(all.live, cells_.get());
  }

  Cells& cells() noexcept { return *cells_; }

 private:
  std::unique_ptr<Cells> cells_;
};

[[gnu::noinline]] Cells* register_thread() {
  if (t_retired) return nullptr;
  thread_local Local local;
  t_cells = &local.cells();
  return t_cells;
}

// Nothing once the thread's cells have been folded in, as it ends.
Cells* local_cells() {
  if (t_cells != nullptr) return t_cells;
  return register_thread();
}

void add(std::size_t at, std::int64_t delta) noexcept {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  if (Cells* cells = local_cells()) cells->add(at, delta);
}

void add_call(Operation operation, std::size_t code, std::chrono::nanoseconds duration) noexcept {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  const auto op = static_cast<std::size_t>(operation);
  const std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  Cells* cells = local_cells();
  if (cells == nullptr) return;
  cells->add(kCallsAt + op * kCallCodes + code, 1);
  cells->add(kBucketsAt + op * kDurationBuckets + duration_bucket(ns), 1);
  cells->add(kSumsAt + op, ns);
}

template <class Enum>
constexpr std::size_t index(Enum value) noexcept {
  return static_cast<std::size_t>(value);
}

template <std::size_t N>
void copy_out(const std::array<std::int64_t, kCells>& sums, std::size_t at,
              std::array<std::uint64_t, N>& out) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint64_t>(sums[at + i]);
}

template <std::size_t N>
void copy_out(const std::array<std::int64_t, kCells>& sums, std::size_t at,
              std::array<std::int64_t, N>& out) {
  for (std::size_t i = 0; i < N; ++i) out[i] = sums[at + i];
}

}  // namespace

void enable() noexcept {
  g_enabled.store(true, std::memory_order_relaxed);
}

bool enabled() noexcept {
  return g_enabled.load(std::memory_order_relaxed);
}

std::size_t duration_bucket(std::int64_t ns) noexcept {
  std::size_t bucket = 0;
  while (bucket < kDurationBounds.size() && ns > kDurationBounds[bucket]) ++bucket;
  return bucket;
}

void count_call(Operation operation, StatusCode code, std::chrono::nanoseconds duration) noexcept {
  add_call(operation, index(code), duration);
}

void count_call(Operation operation, HttpAnswer answer,
                std::chrono::nanoseconds duration) noexcept {
  add_call(operation, kStatusCodes + index(answer), duration);
}

void count_launch(LaunchResult result) noexcept {
  add(kLaunchesAt + index(result), 1);
}

void count_runner_exit(RunnerExit outcome) noexcept {
  add(kRunnerExitsAt + index(outcome), 1);
}

void count_jobs(JobState state, int delta) noexcept {
  add(kJobsAt + index(state), delta);
}

void count_connections(ConnectionState state, int delta) noexcept {
  add(kConnectionsAt + index(state), delta);
}

void count_close(CloseReason reason) noexcept {
  add(kClosesAt + index(reason), 1);
}

void count_budget_refusal(Budget budget) noexcept {
  add(kBudgetAt + index(budget), 1);
}

void count_dropped_lines(DropReason reason, std::uint64_t lines) noexcept {
  add(kDroppedAt + index(reason), static_cast<std::int64_t>(lines));
}

CallTimer::CallTimer() noexcept
    : start_(enabled() ? std::chrono::steady_clock::now()
                       : std::chrono::steady_clock::time_point{}) {}

void CallTimer::count(Operation operation, StatusCode code) const noexcept {
  if (!enabled()) return;
  count_call(operation, code, std::chrono::steady_clock::now() - start_);
}

void CallTimer::count(Operation operation, HttpAnswer answer) const noexcept {
  if (!enabled()) return;
  count_call(operation, answer, std::chrono::steady_clock::now() - start_);
}

Snapshot snapshot() {
  std::array<std::int64_t, kCells> sums{};
  {
    auto& all = threads();
    std::lock_guard lock(all.mutex);
    sums = all.retired;
    for (const Cells* cells : all.live) {
      for (std::size_t i = 0; i < kCells; ++i) {
        sums[i] += cells->values[i].load(std::memory_order_relaxed);
      }
    }
  }
  Snapshot out;
  for (std::size_t op = 0; op < kOperations; ++op) {
    copy_out(sums, kCallsAt + op * kCallCodes, out.calls[op]);
    copy_out(sums, kBucketsAt + op * kDurationBuckets, out.durations[op].buckets);
    out.durations[op].sum_ns = sums[kSumsAt + op];
  }
  copy_out(sums, kLaunchesAt, out.launches);
  copy_out(sums, kRunnerExitsAt, out.runner_exits);
  copy_out(sums, kJobsAt, out.jobs);
  copy_out(sums, kConnectionsAt, out.connections);
  copy_out(sums, kClosesAt, out.closes);
  copy_out(sums, kBudgetAt, out.budget_refusals);
  copy_out(sums, kDroppedAt, out.dropped_lines);
  return out;
}

}  // namespace nprh::metrics
