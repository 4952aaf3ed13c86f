#pragma once
// What the daemon's exit waits for: every launch in flight and every supervised child that has
// neither ended nor been sent its SIGTERM yet, then the terminated children until reaped. Each
// launch holds its place in one Hold, which its child's supervision takes over; the exit
// blocks its own thread on the sum.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace nprh {

class ShutdownWaits {
 public:
  // One launch, then its child: counted as not yet signalled from the launch's start until
  // signalled(), then as not yet reaped. Gives back what it holds exactly once, when it goes:
  // however the launch or the supervision ends, nothing is left counted.
  class [[nodiscard]] Hold {
   public:
    Hold(Hold&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), signalled_(other.signalled_) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    // The child has been sent its SIGTERM: from now on the exit waits for its reaping.
    void signalled();

   private:
    friend class ShutdownWaits;
    explicit Hold(ShutdownWaits& owner) noexcept : owner_(&owner) {}
    ShutdownWaits* owner_;
    bool signalled_ = false;
  };

  Hold launch_started();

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
