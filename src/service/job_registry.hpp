#pragma once
// The job registry: every job launched and not yet forgotten, with its status. Ordered by
// WrappedJob; guarded by a writer-preferring lock that each method holds for its own few map
// operations only. A job reads running until the last of its children has ended.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/rw_lock.hpp"
#include "nimbrel_runner.pb.h"

namespace nprh {

// A Job as a map key: runner-name bytes compared unsigned, then job_id.
class WrappedJob {
 public:
  explicit WrappedJob(nimbrel::runner::Job job) : job_(std::move(job)) {}

  [[nodiscard]] const nimbrel::runner::Job& job() const noexcept { return job_; }

  friend bool operator<(const WrappedJob& a, const WrappedJob& b) noexcept;
  friend bool operator==(const WrappedJob& a, const WrappedJob& b) noexcept;

 private:
  nimbrel::runner::Job job_;
};

[[nodiscard]] bool job_less(const nimbrel::runner::Job& a, const nimbrel::runner::Job& b) noexcept;

// WrappedJob(Job { runner_name: "r", job_id: 5 })
[[nodiscard]] std::string render(const WrappedJob& key);

enum class ForgetOutcome : std::uint8_t { absent, removed, still_running };

class JobRegistry {
 public:
  JobRegistry();

  // A child of `job` has started: the entry reads running, exit code 0.
  void child_started(const nimbrel::runner::Job& job);
  // A child of `key` has ended with `exit_code`; the entry ends with its last child.
  void child_ended(const WrappedJob& key, std::int32_t exit_code);

  [[nodiscard]] std::optional<nimbrel::runner::PaasResourceJobStatus> status(
      const nimbrel::runner::Job& job);
  // Removes an ended entry; a running one stays as it is.
  [[nodiscard]] ForgetOutcome forget(const nimbrel::runner::Job& job);
  [[nodiscard]] std::size_t size();

  // {WrappedJob(..): PaasResourceJobStatus { .. }, ..}, or a placeholder while a writer holds
  // the lock. Every capacity query over gRPC logs it: the first entries that fit into
  // kShownBytes are shown, the rest counted ({.., ... (9998 more)}). Each thread keeps the
  // text it rendered last and renders again only once a writer has been at the registry, so
  // that a query takes no lock for it.
  [[nodiscard]] std::string debug_string();
  static constexpr std::size_t kShownBytes = 16u << 10;

 private:
  struct Entry {
    nimbrel::runner::PaasResourceJobStatus status;
    std::uint32_t live_children = 0;
  };

  // Lets a lookup by Job go without copying it into a key.
  struct KeyOrder {
    using is_transparent = void;
    bool operator()(const WrappedJob& a, const WrappedJob& b) const noexcept { return a < b; }
    bool operator()(const WrappedJob& a, const nimbrel::runner::Job& b) const noexcept {
      return job_less(a.job(), b);
    }
    bool operator()(const nimbrel::runner::Job& a, const WrappedJob& b) const noexcept {
      return job_less(a, b.job());
    }
  };

  // Holds the lock for writing, and marks the time it does so.
  class [[nodiscard]] Writing {
   public:
    explicit Writing(JobRegistry& registry) noexcept;
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    ~Writing();

   private:
    JobRegistry& registry_;
    RwLock::Write hold_;
  };

  RwLock lock_;
  std::map<WrappedJob, Entry, KeyOrder> entries_;
  // Set while a writer holds the lock; the state's version changes with each writer, and no
  // two registries of the process share one, so that a thread's last rendering is known by it.
  std::atomic<bool> writer_holds_{false};
  std::atomic<std::uint64_t> version_;
};

}  // namespace nprh
