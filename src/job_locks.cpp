/*
 * Keeps a counted mutex per job: lock() registers as a user before it blocks, outside the map's
 * mutex, so waiting for one job does not hold up others.
 */
#include "job_locks.hpp"

namespace nprh {

JobLocks::Guard::~Guard() {
  // Unlocked before the count drops, because erasing the slot destroys the mutex.
  slot_->second.mutex.unlock();
  std::lock_guard hold(owner_.mutex_);
  if (--slot_->second.users == 0) owner_.slots_.erase(slot_);
}

JobLocks::Guard JobLocks::lock(const nimbrel::runner::Job& job) {
  Slots::iterator slot;
  {
    std::lock_guard hold(mutex_);
    slot = slots_.try_emplace(WrappedJob(job)).first;
    ++slot->second.users;
  }
  slot->second.mutex.lock();
  return Guard(*this, slot);
}

}  // namespace nprh
