/*
 * Counts the bytes held for messages against two limits under one mutex, and hands each
 * reservation out as a movable Hold that returns its bytes on destruction. A release also empties
 * the list of waiters and calls them; being woken grants no bytes, so a waiter has to try again.
 * The atomic flag mirrors the state after each change, so that it can be read without the lock.
 */
#include "service/caller_budget.hpp"

#include <utility>

namespace nprh {

CallerBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(other.bytes_),
      wrong_token_(other.wrong_token_) {}

CallerBudget::Hold& CallerBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
    wrong_token_ = other.wrong_token_;
  }
  return *this;
}

CallerBudget::Hold::~Hold() {
  release();
}

void CallerBudget::Hold::release() noexcept {
  // Clearing the pointer first means the bytes go back once; an empty or moved-from Hold returns
  // nothing.
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(bytes_, wrong_token_);
}

CallerBudget::CallerBudget(std::size_t wrong_token_bytes, std::size_t all_callers_bytes)
    : wrong_token_limit_(wrong_token_bytes), all_limit_(all_callers_bytes) {}

bool CallerBudget::fits(std::size_t bytes, bool token_matches) const noexcept {
  // Subtracting cannot wrap, as the held bytes never exceed the limit, whereas adding a huge size
  // could overflow. With a small budget of 16, of which 10 are held, 8 more fail without the token
  // (8 > 6) but pass with it if the larger bound has room.
  if (bytes > all_limit_ - all_held_) return false;
  return token_matches || bytes <= wrong_token_limit_ - wrong_token_held_;
}

void CallerBudget::update_exhausted() noexcept {
  // Full, or a caller with the token already waits for room.
  exhausted_.store(all_held_ >= all_limit_ || !waiters_.empty(), std::memory_order_release);
}

std::optional<CallerBudget::Hold> CallerBudget::try_hold(std::size_t bytes, bool token_matches) {
  if (bytes == 0) return Hold();  // always fits, and holds nothing
  std::lock_guard lock(mutex_);
  if (!fits(bytes, token_matches)) return std::nullopt;
  all_held_ += bytes;
  if (!token_matches) wrong_token_held_ += bytes;
  update_exhausted();
  return Hold(this, bytes, !token_matches);
}

std::optional<CallerBudget::Hold> CallerBudget::hold_or_notify(std::size_t bytes,
                                                               std::function<void()> wake) {
  // The empty Hold has no budget, so its end wakes nobody, and wake is dropped uncalled.
  if (bytes == 0) return Hold();
  std::lock_guard lock(mutex_);
  if (!fits(bytes, true)) {
    waiters_.push_back(std::move(wake));
    update_exhausted();
    return std::nullopt;
  }
  all_held_ += bytes;
  update_exhausted();
  return Hold(this, bytes, false);
}

void CallerBudget::notify_on_release(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(std::move(wake));
  // The new entry alone makes exhausted() true, even with room left, until the next release takes
  // the list.
  update_exhausted();
}

bool CallerBudget::exhausted() const {
  return exhausted_.load(std::memory_order_acquire);
}

void CallerBudget::release(std::size_t bytes, bool wrong_token) noexcept {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    all_held_ -= bytes;
    if (wrong_token) wrong_token_held_ -= bytes;
    // Taken out under the lock and called after it: a wake may then call hold_or_notify() without
    // deadlock, and if it registers again it waits for a later release.
    woken.swap(waiters_);
    update_exhausted();
  }
  // A wake must not throw, since this function is noexcept and the program would terminate.
  for (auto& wake : woken) wake();
}

}  // namespace nprh
