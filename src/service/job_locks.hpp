#pragma once
// One lock per job key, so that two overlapping launches of the same job never write its files
// at the same time. Waiting for it suspends the launch on the runtime: a launch that waits
// behind another of its job holds none of the threads that do the blocking file work.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "service/job_registry.hpp"

namespace nprh {

class JobLocks {
  struct Slot {
    // Waiters in arrival order; each is handed the lock when the holder before it lets go.
    std::deque<std::function<void()>> waiters;
  };
  using Slots = std::map<WrappedJob, Slot>;

 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;  // holds nothing
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), slot_(other.slot_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    friend class JobLocks;
    Guard(JobLocks& owner, Slots::iterator slot) noexcept : owner_(&owner), slot_(slot) {}
    void release() noexcept;
    JobLocks* owner_ = nullptr;
    Slots::iterator slot_{};
  };

  // Completes, on the caller's executor, once no other holder of `job`'s lock remains.
  boost::asio::awaitable<Guard> lock(nimbrel::runner::Job job);

 private:
  // The slot, if the lock was free and the caller now holds it; nothing is queued otherwise.
  std::optional<Slots::iterator> try_acquire(const nimbrel::runner::Job& job);
  // The slot, and whether the caller holds the lock at once; otherwise `wake` is queued and
  // called when the lock passes to it.
  std::pair<Slots::iterator, bool> acquire_or_queue(const nimbrel::runner::Job& job,
                                                    std::function<void()>& wake);

  std::mutex mutex_;
  Slots slots_;
};

}  // namespace nprh
