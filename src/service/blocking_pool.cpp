/*
 * Runs blocking work on threads that take it from one shared queue. try_run() queues work only
 * when a thread can be matched to it, either an idle one or one it starts; serve() is each
 * thread's loop and ends once stopping_ is set and the queue is empty.
 */
#include "service/blocking_pool.hpp"

#include <system_error>
#include <utility>

namespace nprh {

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool BlockingPool::try_run(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  // A notified thread counts as idle until it wakes, so queued work is set against it: with two
  // idle and one queued, 1 < 2 leaves one free; with two queued, a new thread is needed.
  if (queue_.size() < idle_) {
    queue_.push_back(std::move(work));
    lock.unlock();
    work_ready_.notify_one();
    return true;
  }
  if (threads_.size() >= max_threads_) return false;
  queue_.push_back(std::move(work));
  try {
    threads_.emplace_back([this] { serve(); });
  } catch (const std::system_error&) {
    // The lock has been held since the push, so the last element is still this work.
    queue_.pop_back();
    return false;
  }
  return true;
}

void BlockingPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      work_ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what the work holds is released outside the lock too
    lock.lock();
  }
}

}  // namespace nprh
