#pragma once
// A short-held reader-writer lock that prefers writers, so that a steady stream of readers
// cannot keep a writer waiting. Holders keep it for a few map operations only and never across
// a suspension, so it blocks the thread for that short while instead of suspending the task.

#include <pthread.h>

namespace nprh {

class RwLock {
 public:
  RwLock() noexcept;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  ~RwLock();

  class [[nodiscard]] Read {
   public:
    explicit Read(RwLock& lock) noexcept;
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read();

   private:
    RwLock& lock_;
  };

  class [[nodiscard]] Write {
   public:
    explicit Write(RwLock& lock) noexcept;
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write();

   private:
    RwLock& lock_;
  };

  // Shared ownership when nobody writes or waits to write at this moment; for diagnostics.
  class [[nodiscard]] TryRead {
   public:
    explicit TryRead(RwLock& lock) noexcept;
    TryRead(const TryRead&) = delete;
    TryRead& operator=(const TryRead&) = delete;
    ~TryRead();
    [[nodiscard]] bool owns_lock() const noexcept { return owns_; }

   private:
    RwLock& lock_;
    bool owns_;
  };

 private:
  pthread_rwlock_t lock_;
};

}  // namespace nprh
