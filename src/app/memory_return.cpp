#include "app/memory_return.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace nprh {

namespace {

// Freeing a block of at least 64 KiB (and below the size that gets a mapping of its own) is
// what makes the allocator give back the top of a thread's heap.
constexpr std::size_t kTopReleasingBlock = 96 * 1024;
// What the workers get for their part before the rest is given back.
constexpr std::chrono::milliseconds kWorkersTime{100};

}  // namespace

MemoryReturn::MemoryReturn(std::function<void()> in_every_worker)
    : in_every_worker_(std::move(in_every_worker)), thread_([this] { run(); }) {}

MemoryReturn::~MemoryReturn() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::size_t MemoryReturn::free_bytes() noexcept {
  return mallinfo2().fordblks;
}

void MemoryReturn::give_back() noexcept {
  (void)malloc_trim(0);
}

void MemoryReturn::give_back_thread_heap() noexcept {
  void* block = std::malloc(kTopReleasingBlock);
  // Keeps the compiler from leaving the pair out.
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
}

void MemoryReturn::run() {
  // What stays free after a trim is what cannot go back (pieces of pages still in use): only
  // growth beyond it is worth another.
  std::size_t kept = free_bytes();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kInterval, [&] { return stopping_; })) {
    const std::size_t now = free_bytes();
    if (now <= kept + kSlackBytes) {
      // The workers' part of the last one shows only now.
      kept = std::min(kept, now);
      continue;
    }
    // The workers first: what they merge into their heaps' free lists is then given back too.
    try {
      if (in_every_worker_) in_every_worker_();
    } catch (...) {
      // The tops stay until the next time.
    }
    if (wake_.wait_for(lock, kWorkersTime, [&] { return stopping_; })) break;
    give_back();
    kept = free_bytes();
  }
}

}  // namespace nprh
