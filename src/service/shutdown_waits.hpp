#pragma once
// What the daemon's exit waits for: every launch in flight and every supervised child that has
// neither ended nor been sent its SIGTERM yet, then the terminated children until reaped. The
// supervision tasks report here; the exit blocks its own thread on it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nprh {

class ShutdownWaits {
 public:
  void launch_started();
  void launch_failed();  // no child was started
  void child_ended();    // exited on its own: nothing left to wait for
  void child_signalled();
  void child_reaped();  // after child_signalled

  // Blocks until nothing is left unsignalled, then until every signalled child is reaped;
  // both within `grace` in all.
  void wait(std::chrono::milliseconds grace);

 private:
  void change(std::int64_t unsignalled, std::int64_t unreaped);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t unsignalled_ = 0;
  std::int64_t unreaped_ = 0;
};

}  // namespace nprh
