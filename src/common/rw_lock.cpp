/*
 * Wraps a pthread reader-writer lock in guard objects: a guard's constructor acquires, its
 * destructor releases. Guards keep a reference, so the RwLock must outlive them. Failed
 * initialisation or blocking acquisition aborts the process.
 */
#include "common/rw_lock.hpp"

#include <cstdlib>

namespace nprh {
namespace {

// The lock's calls fail only on misuse (deadlock, uninitialised lock); no caller could
// recover from that.
void check(int result) noexcept {
  if (result != 0) std::abort();
}

}  // namespace

RwLock::RwLock() noexcept {
  pthread_rwlockattr_t attributes;
  check(pthread_rwlockattr_init(&attributes));
  // The non-recursive kind is what makes glibc prefer writers. A thread must therefore not take a
  // second Read while holding one: a writer queued in between would deadlock both.
  check(pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  check(pthread_rwlock_init(&lock_, &attributes));
  pthread_rwlockattr_destroy(&attributes);
}

RwLock::~RwLock() {
  pthread_rwlock_destroy(&lock_);
}

RwLock::Read::Read(RwLock& lock) noexcept : lock_(lock) {
  check(pthread_rwlock_rdlock(&lock_.lock_));
}
RwLock::Read::~Read() {
  pthread_rwlock_unlock(&lock_.lock_);
}

RwLock::Write::Write(RwLock& lock) noexcept : lock_(lock) {
  check(pthread_rwlock_wrlock(&lock_.lock_));
}
RwLock::Write::~Write() {
  pthread_rwlock_unlock(&lock_.lock_);
}

RwLock::TryRead::TryRead(RwLock& lock) noexcept
    : lock_(lock), owns_(pthread_rwlock_tryrdlock(&lock.lock_) == 0) {}
// A failed try left nothing to release; unlocking then would be undefined.
RwLock::TryRead::~TryRead() {
  if (owns_) pthread_rwlock_unlock(&lock_.lock_);
}

}  // namespace nprh
