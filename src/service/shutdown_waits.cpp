#include "service/shutdown_waits.hpp"

namespace nprh {

ShutdownWaits::Hold::~Hold() {
  if (owner_ == nullptr) return;
  if (signalled_) {
    owner_->change(0, -1);
  } else {
    owner_->change(-1, 0);
  }
}

void ShutdownWaits::Hold::signalled() {
  if (owner_ == nullptr || signalled_) return;
  signalled_ = true;
  owner_->change(-1, +1);
}

ShutdownWaits::Hold ShutdownWaits::launch_started() {
  change(+1, 0);
  return Hold(*this);
}

void ShutdownWaits::change(std::int64_t unsignalled, std::int64_t unreaped) {
  {
    std::lock_guard hold(mutex_);
    unsignalled_ += unsignalled;
    unreaped_ += unreaped;
  }
  changed_.notify_all();
}

void ShutdownWaits::wait(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::unique_lock hold(mutex_);
  // Both waits share one deadline: if this takes 3 s of 10, reaping gets 7.
  changed_.wait_until(hold, deadline, [this] { return unsignalled_ <= 0; });
  changed_.wait_until(hold, deadline, [this] { return unreaped_ <= 0; });
}

}  // namespace nprh
