#include "support/wait.hpp"

#include <poll.h>

namespace nprh::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Short enough to keep tests quick, long enough not to busy a core the code under test
    // needs; the deadline bounds the loop.
    ::poll(nullptr, 0, 5);
  }
}

}  // namespace nprh::test
