#pragma once
// A failed allocation where the test chooses it: the unit tests' operator new throws
// std::bad_alloc for the next request of exactly the armed size, whichever thread makes it, so
// that a test can make one real allocation deep inside the code under test fail (a message
// buffer's reserve of a size no other allocation has).

#include <cstddef>

namespace nprh::test {

class AllocationFault {
 public:
  // Arms the fault for the next allocation of `bytes` (not 0) while this lives.
  explicit AllocationFault(std::size_t bytes);
  AllocationFault(const AllocationFault&) = delete;
  AllocationFault& operator=(const AllocationFault&) = delete;
  ~AllocationFault();

  // The armed allocation was made, and failed.
  [[nodiscard]] bool struck() const;
};

}  // namespace nprh::test
