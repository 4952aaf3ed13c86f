#pragma once
// The daemon's own figures as the threads that make them count them: each thread adds to a
// block of cells of its own, with no lock and no lookup, and a scrape sums every thread's
// block (and those of threads gone) into a Snapshot. Counting is off until enable(), which
// the entry calls once, before any other thread runs, when a metrics address is given: a
// daemon without one pays a single predictable branch per count.
//
// Gauges are counted the same way, as the ups and downs of each thread: their sum is the
// level.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/status.hpp"

namespace nprh::metrics {

enum class Operation : std::uint8_t { can_take_job, launch_job, job_status, forget_job, other };
inline constexpr std::size_t kOperations = 5;

// The answers of the REST front end that come before any operation's status.
enum class HttpAnswer : std::uint8_t {
  bad_request,              // 400
  not_found,                // 404
  method_not_allowed,       // 405
  payload_too_large,        // 413
  unsupported_media_type,   // 415
  header_fields_too_large,  // 431
  not_implemented,          // 501
};
inline constexpr std::size_t kHttpAnswers = 7;
inline constexpr std::size_t kStatusCodes = 17;
// A call's code: a gRPC status code, or kStatusCodes + an HttpAnswer.
inline constexpr std::size_t kCallCodes = kStatusCodes + kHttpAnswers;

// The upper bounds of the duration histogram's buckets, in nanoseconds; one more bucket holds
// everything longer.
inline constexpr std::array<std::int64_t, 13> kDurationBounds{
    50'000,     100'000,    250'000,    500'000,     1'000'000,   2'500'000,    5'000'000,
    10'000'000, 25'000'000, 50'000'000, 100'000'000, 250'000'000, 1'000'000'000};
inline constexpr std::size_t kDurationBuckets = kDurationBounds.size() + 1;

enum class LaunchResult : std::uint8_t { started, failed };
enum class RunnerExit : std::uint8_t { zero, nonzero, signal };
enum class JobState : std::uint8_t { running, ended };
enum class ConnectionState : std::uint8_t { authorized, unauthorized };
enum class CloseReason : std::uint8_t {
  evicted,
  refused_at_limit,
  write_stall,
  hold_stalled,
  authorization_failures,
  header_decoding,
  account_full,
  handshake_timeout,
  drain_unarrived,
};
inline constexpr std::size_t kCloseReasons = 9;
enum class Budget : std::uint8_t { without_token, all };
enum class DropReason : std::uint8_t { output_stalled, without_token };

// Turns counting on for the rest of the process. Before any thread but the caller's runs.
void enable() noexcept;
[[nodiscard]] bool enabled() noexcept;

void count_call(Operation operation, StatusCode code, std::chrono::nanoseconds duration) noexcept;
void count_call(Operation operation, HttpAnswer answer, std::chrono::nanoseconds duration) noexcept;
void count_launch(LaunchResult result) noexcept;
void count_runner_exit(RunnerExit outcome) noexcept;
// `delta`: +1 for an entry that enters the state, -1 for one that leaves it.
void count_jobs(JobState state, int delta) noexcept;
void count_connections(ConnectionState state, int delta) noexcept;
void count_close(CloseReason reason) noexcept;
void count_budget_refusal(Budget budget) noexcept;
void count_dropped_lines(DropReason reason, std::uint64_t lines) noexcept;

// A call's clock, from its request to its answer: reads the time only while counting is on.
class CallTimer {
 public:
  CallTimer() noexcept;

  void count(Operation operation, StatusCode code) const noexcept;
  void count(Operation operation, HttpAnswer answer) const noexcept;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Every figure summed over all threads, as a scrape sees it.
struct Snapshot {
  struct Durations {
    std::array<std::uint64_t, kDurationBuckets> buckets{};  // not cumulative
    std::int64_t sum_ns = 0;
  };
  std::array<std::array<std::uint64_t, kCallCodes>, kOperations> calls{};
  std::array<Durations, kOperations> durations{};
  std::array<std::uint64_t, 2> launches{};
  std::array<std::uint64_t, 3> runner_exits{};
  std::array<std::int64_t, 2> jobs{};
  std::array<std::int64_t, 2> connections{};
  std::array<std::uint64_t, kCloseReasons> closes{};
  std::array<std::uint64_t, 2> budget_refusals{};
  std::array<std::uint64_t, 2> dropped_lines{};
};

[[nodiscard]] Snapshot snapshot();

// The index of the bucket a duration of `ns` nanoseconds falls in.
[[nodiscard]] std::size_t duration_bucket(std::int64_t ns) noexcept;

}  // namespace nprh::metrics
