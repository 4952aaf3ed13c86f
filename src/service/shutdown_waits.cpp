/*
 * Keeps two counts under one mutex: a launch raises the first, failure or the child's own end
 * lowers it, and a signal moves the child to the second until reaped.
 */
#include "service/shutdown_waits.hpp"

namespace nprh {

void ShutdownWaits::change(std::int64_t unsignalled, std::int64_t unreaped) {
  {
    std::lock_guard hold(mutex_);
    unsignalled_ += unsignalled;
    unreaped_ += unreaped;
  }
  changed_.notify_all();
}

void ShutdownWaits::launch_started() {
  change(+1, 0);
}
void ShutdownWaits::launch_failed() {
  change(-1, 0);
}
void ShutdownWaits::child_ended() {
  change(-1, 0);
}
void ShutdownWaits::child_signalled() {
  change(-1, +1);
}
void ShutdownWaits::child_reaped() {
  change(0, -1);
}

void ShutdownWaits::wait(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::unique_lock hold(mutex_);
  // Both waits share one deadline: if this takes 3 s of 10, reaping gets 7.
  changed_.wait_until(hold, deadline, [this] { return unsignalled_ <= 0; });
  changed_.wait_until(hold, deadline, [this] { return unreaped_ <= 0; });
}

}  // namespace nprh
