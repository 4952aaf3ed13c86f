#pragma once
// One mutex per job key, so that two overlapping launches of the same job never write its files
// at the same time. Held on the blocking pool's threads only, never on the runtime's.

#include <cstdint>
#include <map>
#include <mutex>

#include "job_registry.hpp"

namespace nprh {

class JobLocks {
  struct Slot {
    std::mutex mutex;
    std::uint32_t users = 0;  // holders and waiters; the slot goes with the last of them
  };
  using Slots = std::map<WrappedJob, Slot>;

 public:
  class [[nodiscard]] Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class JobLocks;
    Guard(JobLocks& owner, Slots::iterator slot) noexcept : owner_(owner), slot_(slot) {}
    JobLocks& owner_;
    Slots::iterator slot_;
  };

  // Blocks until no other holder of `job`'s lock remains.
  Guard lock(const nimbrel::runner::Job& job);

 private:
  std::mutex mutex_;
  Slots slots_;
};

}  // namespace nprh
