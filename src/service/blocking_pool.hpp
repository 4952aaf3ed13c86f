#pragma once
// Threads for work that blocks (file writes, process starts), started as the work needs them,
// up to a fixed number. Work never waits in a queue for a busy thread: it gets an idle thread
// or a new one, or it is refused, so that work stuck on a slow file holds up no other.
// Threads that have been started stay until the pool is destroyed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nprh {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads) noexcept : max_threads_(max_threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Lets the work handed over so far finish, then joins the threads.
  ~BlockingPool();

  // Starts `work` on an idle thread or a new one. False, and `work` not run, when all
  // `max_threads` are busy or no thread can be started.
  [[nodiscard]] bool try_run(std::function<void()> work);

 private:
  void serve();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  // Never longer than the number of idle threads plus the threads being started.
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nprh
