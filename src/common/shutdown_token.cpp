/*
 * Holds the shared state behind the shutdown token and its one change, from live to cancelled. The
 * flag changes under the mutex that guards both lists, so a registration either lands before the
 * change and is collected by cancel(), or sees the flag and is handled by its caller.
 */
#include "common/shutdown_token.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace nprh {

struct ShutdownToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Waker> waiters;
  std::vector<std::function<void()>> callbacks;
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

void ShutdownToken::cancel() const {
  std::map<std::uint64_t, Waker> waiters;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    // Emptying the shared map makes a later remove_waiter return false, so a waiter about to be
    // woken is not also completed as aborted.
    waiters.swap(state_->waiters);
    callbacks.swap(state_->callbacks);
  }
  // Run after the mutex is released, so a callback may use the token again without deadlocking.
  for (auto& [id, wake] : waiters) wake({});
  for (auto& callback : callbacks) callback();
}

bool ShutdownToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

void ShutdownToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

bool ShutdownToken::add_waiter(const std::shared_ptr<State>& state, std::uint64_t& id,
                               Waker waker) {
  std::lock_guard lock(state->mutex);
  if (state->cancelled) return false;
  id = state->next_id++;
  state->waiters.emplace(id, std::move(waker));
  return true;
}

bool ShutdownToken::remove_waiter(const std::shared_ptr<State>& state, std::uint64_t id) {
  std::lock_guard lock(state->mutex);
  return state->waiters.erase(id) == 1;
}

}  // namespace nprh
