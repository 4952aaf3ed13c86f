#include "unit/support/allocation_fault.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> armed_bytes{0};
std::atomic<bool> fault_struck{false};

void* allocate(std::size_t bytes) {
  std::size_t expected = bytes;
  if (bytes != 0 && armed_bytes.load(std::memory_order_relaxed) == bytes &&
      armed_bytes.compare_exchange_strong(expected, 0)) {
    fault_struck.store(true);
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
  throw std::bad_alloc();
}

}  // namespace

namespace nprh::test {

AllocationFault::AllocationFault(std::size_t bytes) {
  fault_struck.store(false);
  armed_bytes.store(bytes);
}

AllocationFault::~AllocationFault() {
  armed_bytes.store(0);
}

bool AllocationFault::struck() const {
  return fault_struck.load();
}

}  // namespace nprh::test

// Every unaligned form is replaced, so that each block is freed by the allocator it came from
// (the aligned forms stay the runtime's, which pairs them itself).
void* operator new(std::size_t bytes) {
  return allocate(bytes);
}
void* operator new[](std::size_t bytes) {
  return allocate(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
