#include "service/job_locks.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace nprh {

void JobLocks::Guard::release() noexcept {
  if (owner_ == nullptr) return;
  std::function<void()> next;
  {
    std::lock_guard hold(owner_->mutex_);
    auto& waiters = slot_->second.waiters;
    if (waiters.empty()) {
      owner_->slots_.erase(slot_);
    } else {
      next = std::move(waiters.front());
      waiters.pop_front();
    }
  }
  owner_ = nullptr;
  // The next waiter now holds the lock; waking it only posts its resumption.
  if (next) next();
}

std::optional<JobLocks::Slots::iterator> JobLocks::try_acquire(const nimbrel::runner::Job& job) {
  std::lock_guard hold(mutex_);
  auto [slot, created] = slots_.try_emplace(WrappedJob(job));
  if (!created) return std::nullopt;
  return slot;
}

std::pair<JobLocks::Slots::iterator, bool> JobLocks::acquire_or_queue(
    const nimbrel::runner::Job& job, std::function<void()>& wake) {
  std::lock_guard hold(mutex_);
  auto [slot, created] = slots_.try_emplace(WrappedJob(job));
  if (!created) slot->second.waiters.push_back(std::move(wake));
  return {slot, created};
}

boost::asio::awaitable<JobLocks::Guard> JobLocks::lock(nimbrel::runner::Job job) {
  // Nearly every launch finds its job's lock free: it goes on without a trip through the
  // executor's queue, which costs a wake-up of its thread.
  if (auto slot = try_acquire(job)) co_return Guard(*this, *slot);
  auto executor = co_await boost::asio::this_coro::executor;
  Slots::iterator slot;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // The waiter list holds copyable callbacks; the move-only handler lives in a box.
        auto box = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [box] {
          auto resumed = std::move(*box);
          resumed();
        };
        std::function<void()> wake = [executor, resume] { boost::asio::post(executor, resume); };
        auto [found, acquired] = acquire_or_queue(job, wake);
        slot = found;
        if (acquired) boost::asio::post(executor, resume);
      },
      boost::asio::use_awaitable);
  co_return Guard(*this, slot);
}

}  // namespace nprh
