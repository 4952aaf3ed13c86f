#pragma once
// Gives memory that callers made the daemon take back to the system once they have let go of
// it: the allocator keeps what it has freed for reuse, and a burst of connections or held
// requests would otherwise stay resident (and charged to the service's memory cgroup) for the
// rest of the run. A thread of its own looks every two seconds at what the allocator holds
// free and, when that has grown by more than 4 MiB since it last gave memory back, gives back
// every free page (malloc_trim) and has each worker give back the top of its own heap, which
// malloc_trim leaves to the thread that frees there. Nothing of it runs on a path that serves
// a call.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace nprh {

class MemoryReturn {
 public:
  static constexpr std::chrono::seconds kInterval{2};
  static constexpr std::size_t kSlackBytes = 4u << 20;

  // `in_every_worker` has each worker thread run give_back_thread_heap() soon. Starts the
  // thread; std::system_error if it cannot.
  explicit MemoryReturn(std::function<void()> in_every_worker);
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;
  ~MemoryReturn();  // stops and joins the thread

  // Free bytes the allocator holds now.
  [[nodiscard]] static std::size_t free_bytes() noexcept;
  // The free pages of every heap but the tops of the threads' own.
  static void give_back() noexcept;
  // The top of the calling thread's heap.
  static void give_back_thread_heap() noexcept;

 private:
  void run();

  const std::function<void()> in_every_worker_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nprh
